#pragma once
// Directional experimental variograms of scattered samples over random directions,
// lag classes and search tubes.
#include <vector>

#include "covariance/variogram_record.hpp"
#include "module/random.hpp"
#include "module/types.hpp"

namespace geovex {

// A vector perpendicular to v (not normalised): a random trial direction r with
// tol < | |r·v̂| - 1 |, minus its component along v̂. Trial directions are drawn in
// the positive octant. tol must lie in [0, 1) (std::invalid_argument otherwise); the search gives
// up with std::runtime_error after a bounded number of trials.
point random_perpendicular(const point& v, engine& eng, double tol);

experimental_variogram compute_exp_variogram(const points& data_locs, const std::vector<double>& data_values,
                                             int n_centers, double angle_tol, int n_lags, double lag_tol,
                                             double bandwidth, int window_size, int n_directions, double tol,
                                             int n_threads, int seed);

}  // namespace geovex
