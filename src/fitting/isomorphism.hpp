#pragma once
// The projection fit and the isomorphism: two projections fitted so that the
// backward one undoes the forward one over the data.
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "fitting/projection.hpp"

namespace geovex {

// Throws std::invalid_argument, before any solve, for inputs the fit cannot work
// on: no partition or centre, a source of fewer than two values or without spread,
// non-finite values, a target shorter than the source, partition sizes that are
// negative or out of order, and a lower bound above its upper bound.
Projection<double> optimize_projection(const std::vector<double>& source, const std::vector<double>& target,
                                       Covariance::Type kernel_type, int n_centers, double min_weight,
                                       double max_weight, double min_beta, double max_beta, double min_center,
                                       double max_center, int n_partitions, int min_partition_size,
                                       int max_partition_size, double cauchy_loss, int n_iterations, int n_threads,
                                       int seed, bool debug);
// The same fit for a caller of its own: `what` opens the refusals.
Projection<double> optimize_projection(const std::vector<double>& source, const std::vector<double>& target,
                                       Covariance::Type kernel_type, int n_centers, double min_weight,
                                       double max_weight, double min_beta, double max_beta, double min_center,
                                       double max_center, int n_partitions, int min_partition_size,
                                       int max_partition_size, double cauchy_loss, int n_iterations, int n_threads,
                                       int seed, bool debug, const std::string& what);

// Refuses, with std::length_error, a projection fit whose partitions could not fit in
// memory or in the solver's int counts; arguments the fit itself refuses pass.
void check_projection_fit_size(std::size_t n, int n_centers, int n_partitions, int min_partition_size);
void check_projection_fit_size(std::size_t n, int n_centers, int n_partitions, int min_partition_size,
                               const std::string& what);

struct Isomorphism {
    Projection<double> forward_proj;
    Projection<double> backward_proj;
};

struct IsomorphismParameters {
    Covariance::Type kernel_forward = Covariance::Type::Exponential;
    int n_centers_forward = 27;
    Covariance::Type kernel_backward = Covariance::Type::Spherical;
    int n_centers_backward = 33;
    double weight_tol = 10.0;
    double center_tol = 10.0;
    double min_beta = 1e-6;
    double max_beta = 4.0;
    // Multiples of n / n_partitions, not sample counts.
    double min_partition_size = 0.5;
    double max_partition_size = 2.0;
    int n_partitions = 20;
    double cauchy_loss = 0.0;
    int n_iterations = 50;
    int n_threads = 0;
    int seed = 123154;
    bool debug = false;
};

Isomorphism optimize_isomorphism(const std::vector<double>& source, const std::vector<double>& target,
                                 Covariance::Type kernel_type_forward, int n_centers_forward,
                                 double min_beta_forward, double max_beta_forward,
                                 Covariance::Type kernel_type_backward, int n_centers_backward,
                                 double min_beta_backward, double max_beta_backward, double min_weight,
                                 double max_weight, double min_center, double max_center, int n_partitions,
                                 int min_partition_size, int max_partition_size, double cauchy_loss,
                                 int n_iterations, int n_threads, int seed, bool debug);

// Bounds and betas relative to the value ranges, partition sizes relative to the
// list length.
Isomorphism optimize_isomorphism(const std::vector<double>& source_data, const std::vector<double>& target_data,
                                 const IsomorphismParameters& params);

}  // namespace geovex
