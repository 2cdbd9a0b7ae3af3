#pragma once
// Simple and ordinary kriging over a moving neighbourhood: for each target the
// neighbour search picks the data, the covariance system is assembled from the
// nested model and solved with Eigen's pivoted LDLT, and the estimate and the
// kriging variance are written.
#include <tuple>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/estimator.hpp"
#include "module/types.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// Below this a kriging variance is raised to it (a NaN variance stays NaN).
constexpr double kriging_variance_floor = 1e-10;

// (estimates, variances), one entry per target. A target without neighbours gets
// NaN for both. Throws std::invalid_argument when data, dhids or the neighbourhood
// do not match data_locs in size.
std::tuple<std::vector<double>, std::vector<double>> compute_ordinary_kriging(
    const points& target_locs, const points& data_locs, const std::vector<double>& data,
    const std::vector<Covariance>& covs, const Neighborhood& neighborhood, int max_neighbors, double max_radius,
    int max_neighbors_octant, int n_threads, const std::vector<int>& dhids, int max_neis_by_dhid);

std::tuple<std::vector<double>, std::vector<double>> compute_simple_kriging(
    const points& target_locs, const points& data_locs, const std::vector<double>& data,
    const std::vector<Covariance>& covs, double mean, const Neighborhood& neighborhood, int max_neighbors,
    double max_radius, int max_neighbors_octant, int n_threads, const std::vector<int>& dhids,
    int max_neis_by_dhid);

// Estimators returning the estimates of the compute operations above.
Estimator create_ok_estimator(const std::vector<Covariance>& covs, int max_neighbors, double max_radius,
                              int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid);

Estimator create_sk_estimator(const std::vector<Covariance>& covs, double mean, int max_neighbors,
                              double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                              int max_neis_by_dhid);

}  // namespace geovex
