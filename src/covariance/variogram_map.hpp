#pragma once
// Variogram maps by FFT on regular grids, read along random directions into an
// experimental variogram.
#include <vector>

#include "covariance/variogram_record.hpp"
#include "module/types.hpp"
#include "spatial/fft.hpp"
#include "spatial/grid.hpp"

namespace geovex {

// From an input array of extents (dx, dy, dz), where non-finite values mean no data,
// fills `counts` and `values` with extents (2dx - 1, 2dy - 1, 2dz - 1): per cell
// offset h (negative offsets wrapped once) the number of pairs of cells with data
// separated by h and half their mean squared difference (0 where no pair exists).
// The element-wise passes use n_threads; the transforms use the FFT thread count.
void fft_variogram_map(fft::array& values, fft::array& counts, const fft::array& input, int n_threads = 1);

// Scattered locations with an explicit map grid.
experimental_variogram compute_variogram(const points& corners, const points& locations,
                                         const std::vector<double>& data, int nx, int ny, int nz,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         const point& origin, const point& rotation);

// One value per cell of the grid, in its linear cell order.
experimental_variogram compute_variogram(const CartesianGrid& grid, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz);

// One value per active cell of the block model, in cell order.
experimental_variogram compute_variogram(const BlockModel& block_model, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz);

}  // namespace geovex
