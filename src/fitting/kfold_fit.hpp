#pragma once
// One anisotropic structure fitted by least squares to spatial folds: each fold is
// cut at random into training and held-out points many times, and the structure,
// used as an inverse-distance weighting kernel, should predict the held-out points.
#include <string>

#include "covariance/covariance.hpp"
#include "estimation/kfold.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// The fitted ellipsoid (rows sorted by decreasing range). final_cost, when not null,
// receives the solver's final cost. Throws std::invalid_argument for an empty fold
// list, a fold of fewer than two points, min_partition_size >= max_partition_size,
// a range maximum that is not positive and finite (or whose bounds are out of
// order), or cuts that leave the problem without any residual block.
Ellipsoid optimize_ellipsoid_using_kfold(const Folds& folds, const Covariance::Type& cov_type, double r1_max,
                                         double r2_max, double r3_max, double regularization_const,
                                         double cauchy_loss, int min_partition_size, int max_partition_size,
                                         int n_partitions, int n_iterations, int seed, int n_threads, bool debug,
                                         double* final_cost);
// The same fit for a caller of its own: `what` opens the refusals.
Ellipsoid optimize_ellipsoid_using_kfold(const Folds& folds, const Covariance::Type& cov_type, double r1_max,
                                         double r2_max, double r3_max, double regularization_const,
                                         double cauchy_loss, int min_partition_size, int max_partition_size,
                                         int n_partitions, int n_iterations, int seed, int n_threads, bool debug,
                                         double* final_cost, const std::string& what);

}  // namespace geovex
