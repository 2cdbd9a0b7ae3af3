#pragma once
// Multidimensional scaling: points in `dim` dimensions whose distances reproduce
// given distances, by least squares on relative errors, best of several starts.
#include <Eigen/Core>
#include <vector>

#include "fitting/dist_pairs.hpp"

namespace geovex {

std::vector<Eigen::VectorXd> dense_MDS(int dim, int N, const dist_matrix& D,
                                       const std::vector<std::vector<double>>& initial_guess, int n_iterations,
                                       bool debug, int n_threads, int seed, int ntries, double eps,
                                       bool optimize_mean, bool do_sphering, double sphering_weight);

std::vector<Eigen::VectorXd> sparse_MDS(int dim, int N, const std::vector<dist_pair>& D,
                                        const std::vector<std::vector<double>>& initial_guess, int n_iterations,
                                        bool debug, int n_threads, int seed, int ntries, double eps);

}  // namespace geovex
