#include "stats/transform.hpp"

#include <cmath>

#include "module/threads.hpp"

namespace geovex {

namespace {

// Element i of the result is f(input[i]); errors raised by the distribution inside
// the loop are rethrown once, after it, with their own type.
// A value costs a search or a quantile (about 0.1 µs), so a short list stays on
// fewer threads (threads_for); the values do not depend on the thread count.
template <class F>
std::vector<double> map_parallel(const std::vector<double>& input, int n_threads, F&& f) {
    std::vector<double> out(input.size(), 0.0);
    if (input.empty()) return out;
    const auto n = static_cast<std::int64_t>(input.size());
    parallel_for(n, threads_for(n, 1024, n_threads), [&](std::int64_t i) { out[i] = f(input[i]); });
    return out;
}

}  // namespace

DistributionSummary::DistributionSummary(const real_dist& d)
    : min(d.quantile(1e-10)),
      max(d.quantile(0.9999999999)),
      median(d.quantile(0.5)),
      q75(d.quantile(0.75)),
      q90(d.quantile(0.9)),
      dist(d) {}

double CDF::prob(double value) const { return dist.cdf(value); }

double CDF::value(double prob) const { return dist.quantile(prob); }

std::vector<double> CDF::probs(const std::vector<double>& values, int n_threads) const {
    return map_parallel(values, n_threads, [this](double x) { return dist.cdf(x); });
}

std::vector<double> CDF::values(const std::vector<double>& probs, int n_threads) const {
    return map_parallel(probs, n_threads, [this](double p) { return dist.quantile(p); });
}

double PDF::prob(double value, double dv) const {
    const double a = dist.cdf(value - dv);
    const double b = dist.cdf(value + dv);
    return (b - a) / (dv + dv);
}

double PDF::value(double prob, double dp) const {
    const double a = dist.quantile(prob - dp);
    const double b = dist.quantile(prob + dp);
    return (b + a) * 0.5;
}

std::vector<double> PDF::probs(const std::vector<double>& values, double dv, int n_threads) const {
    return map_parallel(values, n_threads, [this, dv](double x) { return prob(x, dv); });
}

std::vector<double> PDF::values(const std::vector<double>& probs, double dp, int n_threads) const {
    return map_parallel(probs, n_threads, [this, dp](double p) { return value(p, dp); });
}

DistributionTransform::DistributionTransform(const real_dist& source, const real_dist& target)
    : source(source), target(target) {}

// Some cdfs turn NaN into a finite probability (an end of their support), whose
// quantile would pass for a real score: NaN stays NaN then. A cdf that raises on NaN
// still raises.
double DistributionTransform::forward(double z) const {
    const double p = source.dist.cdf(z);
    if (std::isnan(z) && !std::isnan(p)) return z;
    return target.dist.quantile(p);
}

double DistributionTransform::backward(double z) const {
    const double p = target.dist.cdf(z);
    if (std::isnan(z) && !std::isnan(p)) return z;
    return source.dist.quantile(p);
}

std::vector<double> distribution_transform_forward(const DistributionTransform& t, const std::vector<double>& z,
                                                   int n_threads) {
    return map_parallel(z, n_threads, [&t](double x) { return t.forward(x); });
}

std::vector<double> distribution_transform_backward(const DistributionTransform& t, const std::vector<double>& z,
                                                    int n_threads) {
    return map_parallel(z, n_threads, [&t](double x) { return t.backward(x); });
}

}  // namespace geovex
