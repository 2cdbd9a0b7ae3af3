#pragma once
// Variogram models from covariance models, and smoothing of experimental variograms.
#include <vector>

#include "covariance/covariance.hpp"
#include "covariance/variogram_record.hpp"
#include "estimation/spatial_function.hpp"

namespace geovex {

// h -> (1 - K(h) / K(0)) · data_var, K being the nested covariance of covs.
simulator create_variogram_computer(const std::vector<Covariance>& covs, double data_var);

// New lags along every direction of vario, valued by inverse-distance weighting of the
// stored lags near each one. Throws std::invalid_argument when sampling_size > 0 and
// the record holds no lag, std::runtime_error "No lags..." when no new lag can be
// made and "No lags found" when none receives a pair count.
experimental_variogram smooth_variogram(const experimental_variogram& vario, int n_lags, int max_n_neis,
                                        double max_r, double bandwidth, double power_a, double max_weight,
                                        int sampling_size, int n_threads, int seed);

}  // namespace geovex
