#pragma once
// Threaded random search over candidate covariance models, then random shrinking and
// turning of the best ones, scored by a covariance error function.
#include <tuple>
#include <vector>

#include "covariance/covariance.hpp"
#include "fitting/cv_error.hpp"

namespace geovex {

// Returns the best model seen and its error. Throws std::invalid_argument for an
// empty candidate list. An exception from error_function stops the search and is
// rethrown after the parallel phase it happened in. With on_calling_thread the
// blocks of n_threads threads run one after another on the calling thread, with the
// same result (for an error function that must not be called from other threads).
std::tuple<std::vector<Covariance>, double> optimize_covariance(const std::vector<std::vector<Covariance>>& covs,
                                                                const covariance_error_function& error_function,
                                                                int n_iterations, int n_iterations_without_upgrade,
                                                                int n_threads, bool debug,
                                                                bool on_calling_thread = false);

// Candidates drawn around `ellipsoid` (generate_covariances), scored by the IDW
// cross-validation error over folds of the data. min_range, max_range, n_rays,
// n_scales and tol are accepted and not used. Throws std::invalid_argument for
// mismatched or empty data, for non-finite locations or values, for the error
// settings check_idw_cv_settings refuses and for candidate ranges that are not finite.
std::tuple<std::vector<Covariance>, double> optimize_covariance_using_idw(
    const points& data_locs, const std::vector<double>& data, const Ellipsoid& ellipsoid, const Kernel& cov_kernel,
    int n_kernels, int n_covs, double delta_angle, double min_str_range, double max_str_range, double min_sill,
    double max_sill, double min_range, double max_range, double power_a, double max_distance, int max_nei_size,
    int min_partition_size, int max_partition_size, int n_partitions, double regularization_const, int n_centers,
    int n_rays, int n_scales, int n_iterations, int n_iterations_without_upgrade, double tol, int seed,
    int n_threads, bool debug);

// The checks the searches make before building folds: one value per location, at
// least one datum, every coordinate and value finite (std::invalid_argument), each
// refusal starting with the name of the call made (`what`).
void check_search_data(const points& data_locs, const std::vector<double>& data, const std::string& what);

}  // namespace geovex
