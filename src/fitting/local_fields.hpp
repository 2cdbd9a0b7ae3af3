#pragma once
// Fields of local covariance models fitted to scattered data: the data are cut into
// spatial folds around random centres and each fold gets its own anisotropy, either
// by the IDW ellipsoid search or by the k-fold least-squares fit.
#include <vector>

#include "covariance/covariance.hpp"
#include "covariance/kernel.hpp"
#include "estimation/local_covariances.hpp"
#include "fitting/ellipsoid_search.hpp"
#include "module/types.hpp"

namespace geovex {

struct ellipsoid_lbfgs_parameters {
    double regularization_const;
    double cauchy_loss;
    int min_partition_size;
    int max_partition_size;
    int n_partitions;
    int n_iterations;
    int seed;
    int n_threads;
    bool debug;
};

// One IDW ellipsoid search per fold; ranges are fractions of each fold's diagonal.
// Ranges and power_a that are not finite and a NaN center_max_size are refused
// (std::invalid_argument) before any work.
LocalCovariances optimize_local_ellipsoids(const points& data_locs, const std::vector<double>& data,
                                           const Kernel& cov_kernel, double min_range, double max_range,
                                           int n_centers, double center_max_size, int center_size,
                                           const ellipsoid_optimization_parameters& ellipsoid_opt_params);

// One k-fold least-squares fit per centre fold, scored by the IDW cross-validation
// error over all centre folds; the errors are normalised to sum to 1. A NaN
// center_max_size and a max_local_range that is not positive and finite are refused
// (std::invalid_argument) before any work.
LocalCovariances optimize_local_ellipsoids_using_lbfgs(const points& data_locs, const std::vector<double>& data,
                                                       const Covariance::Type& cov_type, int n_centers,
                                                       int n_local_centers, double center_max_size, int center_size,
                                                       int local_center_size, double max_local_range,
                                                       const ellipsoid_lbfgs_parameters& ellipsoid_opt_params);

}  // namespace geovex
