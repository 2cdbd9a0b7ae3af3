#include "covariance/variogram_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

// The smallest n >= m whose prime factors are 2, 3, 5 and 7 only.
std::int64_t fast_fft_size(std::int64_t m) {
    for (std::int64_t n = std::max<std::int64_t>(m, 1);; ++n) {
        std::int64_t r = n;
        for (std::int64_t f : {2, 3, 5, 7})
            while (r % f == 0) r /= f;
        if (r == 1) return n;
    }
}

// `what` (the call made) opens the refusals of the map's sizes.
void check_counts(int nx, int ny, int nz, const char* what) {
    if (nx < 1 || ny < 1 || nz < 1)
        throw std::invalid_argument(std::string(what) + ": nx, ny and nz must be at least 1");
}

// The padded element count, refused when it could not be allocated at all or when
// an axis would be longer than the FFT library can transform.
std::int64_t padded_size(std::int64_t p0, std::int64_t p1, std::int64_t p2, const char* what) {
    const double s = double(p0) * double(p1) * double(p2);
    bool fits = s <= double(std::numeric_limits<std::int64_t>::max() / 32);
    for (std::int64_t p : {p0, p1, p2}) fits = fits && fast_fft_size(p) <= std::numeric_limits<int>::max();
    if (!fits) throw std::length_error(std::string(what) + ": the variogram map is too large");
    return p0 * p1 * p2;
}

// Loops over a flat range in parallel; element-wise, so the thread count changes nothing.
template <class Body>
void for_elements(std::int64_t n, int n_threads, Body&& body) {
    const std::int64_t block = 1 << 16;
    const std::int64_t n_blocks = (n + block - 1) / block;
    parallel_for(n_blocks, threads_for(n_blocks, 1, n_threads), [&](std::int64_t b) {
        const std::int64_t end = std::min(n, (b + 1) * block);
        for (std::int64_t e = b * block; e < end; ++e) body(e);
    });
}

// The variogram map on transform extents t >= 2d - 1 per axis: offset h of an axis
// sits at h for h >= 0 and at t + h for h < 0. Any padding to 2d - 1 or more gives the
// same correlations at the offsets -(d - 1) .. d - 1; extents with small prime factors
// transform many times faster (2d - 1 is often prime, and the FFT library's threads
// slow such sizes down further). Reading the map in place spares a copy into the
// (2d - 1) extents.
struct PaddedMap {
    std::int64_t t0 = 1, t1 = 1, t2 = 1;
    std::unique_ptr<double[]> values, counts;

    std::int64_t index(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return ((i < 0 ? i + t0 : i) * t1 + (j < 0 ? j + t1 : j)) * t2 + (k < 0 ? k + t2 : k);
    }
};

// Left uninitialised, so that the parallel passes that first write a buffer also
// spread its page faults over the threads.
std::unique_ptr<double[]> raw_buffer(std::int64_t n) { return std::unique_ptr<double[]>(new double[n]); }

PaddedMap padded_variogram_map(const fft::array& input, int n_threads, const char* caller) {
    const std::int64_t dx = input.N0, dy = input.N1, dz = input.N2;
    if (dx < 1 || dy < 1 || dz < 1)
        throw std::invalid_argument(std::string(caller) + ": the input array must have extents of at least 1");
    padded_size(2 * dx - 1, 2 * dy - 1, 2 * dz - 1, caller);
    PaddedMap map;
    map.t0 = fast_fft_size(2 * dx - 1);
    map.t1 = fast_fft_size(2 * dy - 1);
    map.t2 = fast_fft_size(2 * dz - 1);
    const std::int64_t t0 = map.t0, t1 = map.t1, t2 = map.t2;
    const std::int64_t t = padded_size(t0, t1, t2, caller);
    const int n_thr = check_n_threads(n_threads);

    // One real work array serves the three forward transforms and then the values.
    std::unique_ptr<double[]> work = raw_buffer(t);
    auto fill = [&](int what) {
        parallel_for(dx, std::min(threads_for(dx * dy * dz, 1 << 16, n_thr), threads_for(dx, 1, n_thr)), [&](std::int64_t i) {
            for (std::int64_t j = 0; j < dy; ++j) {
                const double* src = input.data + (i * dy + j) * dz;
                double* dst = work.get() + (i * t1 + j) * t2;
                for (std::int64_t k = 0; k < dz; ++k) {
                    const double v = src[k];
                    dst[k] = !std::isfinite(v) ? 0.0 : what == 0 ? v : what == 1 ? v * v : 1.0;
                }
            }
        });
    };
    // The padding stays zero through the three fills.
    parallel_for(t0, std::min(threads_for(t, 1 << 16, n_thr), threads_for(t0, 1, n_thr)), [&](std::int64_t i) {
        for (std::int64_t j = 0; j < t1; ++j) {
            double* row = work.get() + (i * t1 + j) * t2;
            const std::int64_t from = (i < dx && j < dy) ? dz : 0;
            std::fill(row + from, row + t2, 0.0);
        }
    });
    auto fz = std::make_unique<fft::complex_array>();
    auto fz2 = std::make_unique<fft::complex_array>();
    auto fi = std::make_unique<fft::complex_array>();
    fill(0);
    fz->forward(work.get(), t0, t1, t2);
    fill(1);
    fz2->forward(work.get(), t0, t1, t2);
    fill(2);
    fi->forward(work.get(), t0, t1, t2);

    // Count spectrum |FI|²; value spectrum 2 Re(FZ2 conj(FI)) - 2 |FZ|², both real.
    double* a = fz->data;
    const double* b = fz2->data;
    double* c = fi->data;
    for_elements(fz->size, n_thr, [&](std::int64_t e) {
        const double zr = a[2 * e], zi = a[2 * e + 1];
        const double z2r = b[2 * e], z2i = b[2 * e + 1];
        const double ir = c[2 * e], ii = c[2 * e + 1];
        a[2 * e] = 2.0 * (z2r * ir + z2i * ii) - 2.0 * (zr * zr + zi * zi);
        a[2 * e + 1] = 0.0;
        c[2 * e] = ir * ir + ii * ii;
        c[2 * e + 1] = 0.0;
    });
    fz2.reset();

    map.counts = raw_buffer(t);
    fft::backward_3d(map.counts.get(), *fi, static_cast<int>(t0), static_cast<int>(t1), static_cast<int>(t2));
    fi.reset();
    fft::backward_3d(work.get(), *fz, static_cast<int>(t0), static_cast<int>(t1), static_cast<int>(t2));
    fz.reset();

    // Pair counts are whole numbers: rounding removes the transforms' rounding noise,
    // which would otherwise turn a count of 4 into 3.9999999 and, truncated later,
    // into 3.
    const double norm = double(t);
    double* counts = map.counts.get();
    double* values = work.get();
    for_elements(t, n_thr, [&](std::int64_t e) {
        const double n = std::nearbyint(counts[e] / norm);
        const double v = values[e] / (2.0 * norm);
        counts[e] = n;
        values[e] = n > 1e-8 ? v / n : 0.0;
    });
    map.values = std::move(work);
    return map;
}

// The map grid's cell of every location; the last location in input order wins a cell.
template <class Location>
std::vector<double> cell_values(const CartesianGrid& grid, std::int64_t n_locs, Location&& location,
                                const std::vector<double>& data, int n_threads) {
    const std::int64_t nx = std::get<0>(grid.number_of_cells()), ny = std::get<1>(grid.number_of_cells()),
                       nz = std::get<2>(grid.number_of_cells());
    const matrix3& f = grid.transformation().matrix();
    const point origin = grid.origin();
    const double sx = 1.0 / double(nx), sy = 1.0 / double(ny), sz = 1.0 / double(nz);
    std::vector<std::int64_t> cell(static_cast<std::size_t>(n_locs));
    parallel_for(n_locs, threads_for(n_locs, 1 << 12, n_threads), [&](std::int64_t i) {
        const point x = f * (location(i) - origin);
        const double fx = x[0] / sx, fy = x[1] / sy, fz = x[2] / sz;
        // Truncation toward zero keeps (-1, n): false for NaN as well.
        if (fx > -1.0 && fx < double(nx) && fy > -1.0 && fy < double(ny) && fz > -1.0 && fz < double(nz)) {
            const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy),
                       iz = static_cast<std::int64_t>(fz);
            cell[i] = (ix * ny + iy) * nz + iz;
        } else {
            cell[i] = -1;
        }
    });
    std::vector<double> values(static_cast<std::size_t>(nx * ny * nz), std::numeric_limits<double>::quiet_NaN());
    for (std::int64_t i = 0; i < n_locs; ++i)
        if (cell[i] >= 0) values[cell[i]] = data[i];
    return values;
}

template <class Location>
experimental_variogram variogram_from_locations(const points& corners, std::int64_t n_locs, Location&& location,
                                                const std::vector<double>& data, int nx, int ny, int nz,
                                                int n_directions, int n_lags, double bandwidth, int n_threads,
                                                int seed, const point& origin, const point& rotation) {
    const char* what = "compute_variogram";
    check_counts(nx, ny, nz, what);
    const double padded =
        double(padded_size(2 * std::int64_t(nx) - 1, 2 * std::int64_t(ny) - 1, 2 * std::int64_t(nz) - 1, what));
    // Checked before anything is built, with what each phase holds at least: the map
    // holds the cell values, its padded work array and three half spectra (each as
    // large as the work array); the lags hold the map's values and counts and, per
    // lag, its vector, its point in the map frame, its direction, weight and value.
    const double n_cells = double(nx) * double(ny) * double(nz);
    check_fits_in_memory((n_cells + 4.0 * padded) * sizeof(double),
                         "compute_variogram: a variogram map of " + std::to_string(nx) + " x " + std::to_string(ny) +
                             " x " + std::to_string(nz) + " cells");
    const double n_lag_vectors = 2.0 * std::max(n_directions, 0) * double(std::max(n_lags, 0));
    check_fits_in_memory(2.0 * padded * sizeof(double) +
                             n_lag_vectors * (2.0 * sizeof(point) + sizeof(int) + 2.0 * sizeof(double)),
                         "compute_variogram: n_lags = " + std::to_string(n_lags) + " in each of " +
                             std::to_string(2 * std::int64_t(std::max(n_directions, 0))) + " directions");
    const int n_thr = check_n_threads(n_threads);

    const Ellipsoid turn(1.0, 1.0, 1.0, rotation.x(), rotation.y(), rotation.z());
    const BoundingBox box(turn.forward(corners, threads_for(std::int64_t(corners.size()), 1 << 12, n_thr)));
    const CartesianGrid grid(box.length(), cell_counts{nx, ny, nz}, origin, rotation);
    const matrix3& inv = grid.transformation().inv_matrix();

    std::vector<double> cells = cell_values(grid, n_locs, location, data, n_thr);
    const PaddedMap map = [&] {
        const fft::array input(cells.data(), nx, ny, nz);
        return padded_variogram_map(input, n_thr, what);
    }();
    cells = std::vector<double>();

    // Directions and lag lengths in the map grid's normalised frame.
    const points unit_dirs =
        generate_random_sphere(n_directions, 0, "compute_variogram: n_directions = " + std::to_string(n_directions));
    const std::size_t n_dirs = unit_dirs.size();
    const std::size_t per_dir = n_lags > 0 ? static_cast<std::size_t>(n_lags) : 0;
    points lag_vectors;
    std::vector<int> lag_dirs;
    lag_vectors.reserve(n_dirs * per_dir);
    lag_dirs.reserve(n_dirs * per_dir);
    {
        engine eng = make_engine(seed);
        NormalDraw normal;
        std::vector<double> lengths(per_dir);
        for (std::size_t d = 0; d < n_dirs; ++d) {
            for (double& t : lengths) {
                do t = std::abs(normal(eng));
                while (t < 1e-10);
            }
            std::sort(lengths.begin(), lengths.end());
            for (double t : lengths) {
                lag_vectors.push_back(inv * (t * unit_dirs[d]));
                lag_dirs.push_back(static_cast<int>(d));
            }
        }
    }
    const std::int64_t n_lag_total = static_cast<std::int64_t>(lag_vectors.size());
    const points lag_points = grid.transformation().forward(lag_vectors, threads_for(n_lag_total, 1 << 12, n_thr));

    // Every map offset within the radius of a lag hands it its count and value. Visiting
    // the offsets of each lag in offset order (x outermost, z innermost) gives each lag
    // the same sequence of updates as a sweep over the offsets would, and lets the lags
    // be processed independently.
    const double delta = std::sqrt(1.0 / (double(nx) * nx) + 1.0 / (double(ny) * ny) + 1.0 / (double(nz) * nz));
    const double radius = bandwidth * delta;
    const double r2 = radius * radius;
    const double reach = std::abs(radius);
    const std::int64_t hx = nx / 2, hy = ny / 2, hz = nz / 2;
    const std::int64_t n_axis[3] = {nx, ny, nz};
    const std::int64_t half[3] = {hx, hy, hz};
    std::vector<double> weight(static_cast<std::size_t>(n_lag_total), 0.0);
    std::vector<double> value(static_cast<std::size_t>(n_lag_total), 0.0);
    if (!std::isnan(r2)) {
        parallel_for(n_lag_total, threads_for(n_lag_total, 64, n_thr), [&](std::int64_t i) {
            const point& p = lag_points[i];
            std::int64_t lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                // A non-finite lag point is within reach of no offset.
                if (!std::isfinite(p[a])) return;
                // A superset of the offsets within reach; the distance test decides.
                const double n = double(n_axis[a]), m = double(half[a]);
                const double l = std::ceil((p[a] - reach) * n) - 1.0;
                const double h = std::floor((p[a] + reach) * n) + 1.0;
                lo[a] = static_cast<std::int64_t>(std::min(std::max(l, -m), m + 1.0));
                hi[a] = static_cast<std::int64_t>(std::max(std::min(h, m), -m - 1.0));
            }
            double w = 0.0, v = 0.0;
            for (std::int64_t ox = lo[0]; ox <= hi[0]; ++ox) {
                const double dx = double(ox) / double(nx) - p[0];
                const double sx = dx * dx;
                if (!(sx < r2)) continue;
                const std::int64_t bx = (ox < 0 ? ox + map.t0 : ox) * map.t1;
                for (std::int64_t oy = lo[1]; oy <= hi[1]; ++oy) {
                    const double dy = double(oy) / double(ny) - p[1];
                    const double sxy = sx + dy * dy;
                    if (!(sxy < r2)) continue;
                    const std::int64_t bxy = (bx + (oy < 0 ? oy + map.t1 : oy)) * map.t2;
                    for (std::int64_t oz = lo[2]; oz <= hi[2]; ++oz) {
                        const double dz = double(oz) / double(nz) - p[2];
                        if (!(sxy + dz * dz < r2)) continue;
                        const std::int64_t e = bxy + (oz < 0 ? oz + map.t2 : oz);
                        const double n = map.counts[e];
                        const double m = map.values[e];
                        const double total = w + n;
                        if (total == 0.0) continue;
                        v = n / total * m + w / total * v;
                        w = total;
                    }
                }
            }
            weight[i] = w;
            value[i] = v;
        });
    }

    points lags;
    std::vector<double> kept_values;
    std::vector<int> npairs, ids;
    for (std::int64_t i = 0; i < n_lag_total; ++i) {
        if (!(weight[i] >= 1.0)) continue;
        lags.push_back(lag_vectors[i]);
        kept_values.push_back(value[i]);
        npairs.push_back(static_cast<int>(std::min(weight[i], double(std::numeric_limits<int>::max()))));
        ids.push_back(lag_dirs[i]);
    }
    // Stored as unit world directions, the directions the lag vectors point along.
    points world_dirs(n_dirs);
    for (std::size_t d = 0; d < n_dirs; ++d) {
        const point w = inv * unit_dirs[d];
        world_dirs[d] = w / w.norm();
    }
    return experimental_variogram(lags, kept_values, npairs, ids, world_dirs);
}

}  // namespace

void fft_variogram_map(fft::array& values, fft::array& counts, const fft::array& input, int n_threads) {
    const PaddedMap map = padded_variogram_map(input, n_threads, "fft_variogram_map");
    const int n_thr = check_n_threads(n_threads);
    const std::int64_t dx = input.N0, dy = input.N1, dz = input.N2;
    const std::int64_t p0 = 2 * dx - 1, p1 = 2 * dy - 1, p2 = 2 * dz - 1;
    const std::int64_t s = p0 * p1 * p2;
    std::vector<double> out_values(static_cast<std::size_t>(s)), out_counts(static_cast<std::size_t>(s));
    parallel_for(p0, std::min(threads_for(s, 1 << 16, n_thr), threads_for(p0, 1, n_thr)), [&](std::int64_t i) {
        for (std::int64_t j = 0; j < p1; ++j) {
            for (std::int64_t k = 0; k < p2; ++k) {
                const std::int64_t e = map.index(i < dx ? i : i - p0, j < dy ? j : j - p1, k < dz ? k : k - p2);
                out_values[(i * p1 + j) * p2 + k] = map.values[e];
                out_counts[(i * p1 + j) * p2 + k] = map.counts[e];
            }
        }
    });
    auto adopt = [&](fft::array& out, std::vector<double>&& storage) {
        out.storage = std::move(storage);
        out.data = out.storage.data();
        out.N0 = p0;
        out.N1 = p1;
        out.N2 = p2;
        out.ndims = 3;
        out.size = s;
    };
    adopt(values, std::move(out_values));
    adopt(counts, std::move(out_counts));
}

experimental_variogram compute_variogram(const points& corners, const points& locations,
                                         const std::vector<double>& data, int nx, int ny, int nz,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         const point& origin, const point& rotation) {
    if (data.size() != locations.size())
        throw std::invalid_argument("compute_variogram: data must hold one value per location");
    return variogram_from_locations(
        corners, static_cast<std::int64_t>(locations.size()), [&](std::int64_t i) { return locations[i]; }, data,
        nx, ny, nz, n_directions, n_lags, bandwidth, n_threads, seed, origin, rotation);
}

experimental_variogram compute_variogram(const CartesianGrid& grid, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz) {
    if (static_cast<std::int64_t>(data.size()) != grid.size())
        throw std::invalid_argument("compute_variogram: data must hold one value per cell of the grid");
    return variogram_from_locations(
        grid.corners(), grid.size(), [&](std::int64_t i) { return grid.location(i); }, data, nx, ny, nz,
        n_directions, n_lags, bandwidth, n_threads, seed, grid.origin(), grid.rotation());
}

experimental_variogram compute_variogram(const BlockModel& block_model, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz) {
    const auto& active = block_model.active_cells();
    if (data.size() != active.size())
        throw std::invalid_argument("compute_variogram: data must hold one value per active cell of the block model");
    std::vector<double> full(static_cast<std::size_t>(block_model.full_size()),
                             std::numeric_limits<double>::quiet_NaN());
    for (std::size_t p = 0; p < active.size(); ++p) full[active[p]] = data[p];
    return compute_variogram(block_model.base_grid(), full, n_directions, n_lags, bandwidth, n_threads, seed, nx,
                             ny, nz);
}

}  // namespace geovex
