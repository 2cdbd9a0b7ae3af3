#pragma once
// Evaluators over a real_dist (PDF, CDF) and the transform between two
// distributions by matching cumulative probabilities (normal scores when the
// target is the standard normal).
#include <vector>

#include "stats/distribution.hpp"

namespace geovex {

// Five quantiles fixed at construction, then the distribution itself.
struct DistributionSummary {
    double min;
    double max;
    double median;
    double q75;
    double q90;
    real_dist dist;

    explicit DistributionSummary(const real_dist& d);
};

struct CDF : DistributionSummary {
    using DistributionSummary::DistributionSummary;

    double prob(double value) const;
    double value(double prob) const;
    std::vector<double> probs(const std::vector<double>& values, int n_threads) const;
    std::vector<double> values(const std::vector<double>& probs, int n_threads) const;
};

struct PDF : DistributionSummary {
    using DistributionSummary::DistributionSummary;

    // Central differences of the CDF (density) and mean of neighbouring quantiles.
    double prob(double value, double dv) const;
    double value(double prob, double dp) const;
    std::vector<double> probs(const std::vector<double>& values, double dv, int n_threads) const;
    std::vector<double> values(const std::vector<double>& probs, double dp, int n_threads) const;
};

struct DistributionTransform {
    CDF source;
    CDF target;

    DistributionTransform(const real_dist& source, const real_dist& target);

    double forward(double z) const;   // target quantile of the source CDF
    double backward(double z) const;  // source quantile of the target CDF
};

std::vector<double> distribution_transform_forward(const DistributionTransform& t, const std::vector<double>& z,
                                                   int n_threads);
std::vector<double> distribution_transform_backward(const DistributionTransform& t, const std::vector<double>& z,
                                                    int n_threads);

}  // namespace geovex
