#pragma once
// Inverse-distance weighting, in two forms: the power form weights a neighbour by
// 1 / d^power_a (d its Euclidean distance to the target); the covariance form by
// 1 / f(1 - cov(h)) for the lag h under a nested covariance model, f the power
// function of power_a. Data at the target itself ("coincident" data) share a fixed
// part `max_weight` of the estimate when other neighbours exist.
#include <cmath>
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/estimator.hpp"
#include "module/types.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// x·x·x, x·x or x when power_a lies within 1e-6 of 3, 2 or 1 (tested in that
// order); std::pow(x, power_a) otherwise.
class PowerFunction {
public:
    explicit PowerFunction(double power_a)
        : a_(power_a),
          kind_(std::abs(power_a - 3.0) < 1e-6   ? 3
                : std::abs(power_a - 2.0) < 1e-6 ? 2
                : std::abs(power_a - 1.0) < 1e-6 ? 1
                                                 : 0) {}
    double operator()(double x) const {
        switch (kind_) {
            case 3: return x * x * x;
            case 2: return x * x;
            case 1: return x;
            default: return std::pow(x, a_);
        }
    }

private:
    double a_;
    int kind_;
};

// Below this, 1 - cov(h) counts as zero: the datum is treated as lying at the target.
constexpr double idw_coincidence_tolerance = 1e-10;

// Power form. One estimate per target: NaN without neighbours, the datum itself
// with one neighbour. Throws std::invalid_argument when data, dhids or the
// neighbourhood do not match data_locs in size; `what`, the call made, opens the
// refusal.
std::vector<double> idw_estimation(const points& target_locs, const points& data_locs,
                                   const std::vector<double>& data, double power_a, double max_weight,
                                   const Neighborhood& neighborhood, int max_neighbors, double max_radius,
                                   int max_neighbors_octant, int n_threads, const std::vector<int>& dhids,
                                   int max_neis_by_dhid, const std::string& what);

// Covariance form.
std::vector<double> idw_estimation(const points& target_locs, const points& data_locs,
                                   const std::vector<double>& data, const std::vector<Covariance>& covs,
                                   double power_a, double max_weight, const Neighborhood& neighborhood,
                                   int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                   const std::vector<int>& dhids, int max_neis_by_dhid, const std::string& what);

Estimator create_idw_estimator(double power_a, double max_weight, int max_neighbors, double max_radius,
                               int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid);

Estimator create_idw_estimator(const std::vector<Covariance>& covs, double power_a, double max_weight,
                               int max_neighbors, double max_radius, int max_neighbors_octant,
                               const std::vector<int>& dhids, int max_neis_by_dhid);

}  // namespace geovex
