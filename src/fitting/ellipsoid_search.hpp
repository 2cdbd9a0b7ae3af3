#pragma once
// The search for the anisotropy ellipsoid that best explains data under inverse
// distance weighting: candidate ellipsoids scored by the IDW cross-validation error.
#include <tuple>
#include <vector>

#include "covariance/kernel.hpp"
#include "estimation/kfold.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// Settings of the ellipsoid search, also taken by the local ellipsoid fields. The
// Python constructor has defaults of its own (n_rays 400, n_scales 8, n_iterations
// 150, n_iterations_without_upgrade 50, regularization_const 0.025).
struct ellipsoid_optimization_parameters {
    double power_a = 3.0;
    int max_nei_size = 400;
    int min_partition_size = 15;
    int max_partitions_size = 25;
    int n_partitions = 4;
    int n_centers = 10;
    int n_rays = 600;
    int n_scales = 5;
    int n_iterations = 2000;
    int n_iterations_without_upgrade = 100;
    double tol = 0.002;
    double regularization_const = 0.001;
    int seed = 1231;
    int n_threads = 0;
    bool debug = false;
};

// Returns the fitted ellipsoid and its error. Throws std::invalid_argument for
// mismatched or empty data, non-finite locations or values, ranges that are not
// finite, the error settings check_idw_cv_settings refuses, and settings that give
// no candidate ellipsoid.
std::tuple<Ellipsoid, double> optimize_ellipsoid_using_idw(
    const points& data_locs, const std::vector<double>& data, const Kernel& cov_kernel, double min_range,
    double max_range, double power_a, double max_distance, int max_nei_size, int min_partition_size,
    int max_partition_size, int n_partitions, double regularization_const, int n_centers, int n_rays, int n_scales,
    int n_iterations, int n_iterations_without_upgrade, double tol, int seed, int n_threads, bool debug);

// The same search for a caller of its own: `request` names the call and its centre
// count in the refusals.
std::tuple<Ellipsoid, double> optimize_ellipsoid_using_idw(
    const points& data_locs, const std::vector<double>& data, const Kernel& cov_kernel, double min_range,
    double max_range, double power_a, double max_distance, int max_nei_size, int min_partition_size,
    int max_partition_size, int n_partitions, double regularization_const, int n_centers, int n_rays, int n_scales,
    int n_iterations, int n_iterations_without_upgrade, double tol, int seed, int n_threads, bool debug,
    const CountRequest& request);

// The same search with the radii given as fractions of the data's diagonal, which
// is also the fold and neighbour radius.
std::tuple<Ellipsoid, double> optimize_ellipsoid(const points& data_locs, const std::vector<double>& data,
                                                 const Kernel& cov_kernel, double min_range, double max_range,
                                                 const ellipsoid_optimization_parameters& parameters);

}  // namespace geovex
