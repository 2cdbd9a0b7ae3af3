#pragma once
// The k-fold IDW cross-validation error of a covariance model: the score that the
// covariance and ellipsoid searches minimise.
#include <functional>
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/kfold.hpp"

namespace geovex {

// (covariance list, thread count) -> error. Must be safe to call from several
// threads at once: the searches call it from their OpenMP workers.
using covariance_error_function = std::function<double(const std::vector<Covariance>&, int)>;

// Mean absolute leave-one-out error over every finite estimate of every fold (0 when
// there is none), times 1 + regularization_const * sum over structures and axes of
// ln(1 + radius^2). Does not depend on the thread count. Throws
// std::invalid_argument, before any thread starts, for the settings that
// check_idw_cv_settings refuses.
double compute_covariance_error_idw(const std::vector<Covariance>& cov, const Folds& folds, double max_distance,
                                    int max_size, double power_a, int min_partition_size, int max_partition_size,
                                    int n_partitions, double regularization_const, int n_threads, int seed);
// The same for a caller of its own, named in the refusals.
double compute_covariance_error_idw(const std::vector<Covariance>& cov, const Folds& folds, double max_distance,
                                    int max_size, double power_a, int min_partition_size, int max_partition_size,
                                    int n_partitions, double regularization_const, int n_threads, int seed,
                                    const std::string& caller);

// The error of the one-structure model {spherical label, sill 1, ellipsoid, cov_kernel}.
double compute_ellipsoid_error_idw(const Ellipsoid& ellipsoid, const Kernel& cov_kernel, const Folds& folds,
                                   double max_distance, int max_size, double power_a, int min_partition_size,
                                   int max_partition_size, int n_partitions, double regularization_const,
                                   int n_threads, int seed);

// The error above over a copy of the folds, every neighbour of a fold within
// max_distance taking part. The settings are checked here, when it is made.
covariance_error_function create_covariance_idw_error(const Folds& folds, double max_distance, double power_a,
                                                      int min_partition_size, int max_partition_size,
                                                      int n_partitions, double regularization_const, int seed);

}  // namespace geovex
