#include "covariance/variogram_map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

void check_counts(int nx, int ny, int nz) {
    if (nx < 1 || ny < 1 || nz < 1) throw std::invalid_argument("nx, ny and nz must be at least 1");
}

// The padded element count, refused when it could not be allocated at all.
std::int64_t padded_size(std::int64_t p0, std::int64_t p1, std::int64_t p2) {
    const double s = double(p0) * double(p1) * double(p2);
    if (s > double(std::numeric_limits<std::int64_t>::max() / 32))
        throw std::length_error("The variogram map is too large");
    return p0 * p1 * p2;
}

// Loops over a flat range in parallel; element-wise, so the thread count changes nothing.
template <class Body>
void for_elements(std::int64_t n, int n_threads, Body&& body) {
    const std::int64_t block = 1 << 16;
    const std::int64_t n_blocks = (n + block - 1) / block;
    parallel_for(n_blocks, n_threads, [&](std::int64_t b) {
        const std::int64_t end = std::min(n, (b + 1) * block);
        for (std::int64_t e = b * block; e < end; ++e) body(e);
    });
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
    parallel_for(n_locs, n_threads, [&](std::int64_t i) {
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
    check_counts(nx, ny, nz);
    padded_size(2 * std::int64_t(nx) - 1, 2 * std::int64_t(ny) - 1, 2 * std::int64_t(nz) - 1);
    const int n_thr = check_n_threads(n_threads);

    const Ellipsoid turn(1.0, 1.0, 1.0, rotation.x(), rotation.y(), rotation.z());
    const BoundingBox box(turn.forward(corners, n_thr));
    const CartesianGrid grid(box.length(), cell_counts{nx, ny, nz}, origin, rotation);
    const matrix3& inv = grid.transformation().inv_matrix();

    std::vector<double> cells = cell_values(grid, n_locs, location, data, n_thr);
    fft::array values(std::int64_t(0), 0.0), counts(std::int64_t(0), 0.0);
    {
        const fft::array input(cells.data(), nx, ny, nz);
        fft_variogram_map(values, counts, input, n_thr);
    }
    cells = std::vector<double>();

    // Directions and lag lengths in the map grid's normalised frame.
    const points unit_dirs = generate_random_sphere(n_directions, 0);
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
    const points lag_points = grid.transformation().forward(lag_vectors, n_thr);

    // Every map offset within the radius of a lag hands it its count and value. Visiting
    // the offsets of each lag in offset order (x outermost, z innermost) gives each lag
    // the same sequence of updates as a sweep over the offsets would, and lets the lags
    // be processed independently.
    const double delta = std::sqrt(1.0 / (double(nx) * nx) + 1.0 / (double(ny) * ny) + 1.0 / (double(nz) * nz));
    const double radius = bandwidth * delta;
    const double r2 = radius * radius;
    const double reach = std::abs(radius);
    const std::int64_t hx = nx / 2, hy = ny / 2, hz = nz / 2;
    const std::int64_t p1 = counts.N1, p2 = counts.N2;
    const std::int64_t n_axis[3] = {nx, ny, nz};
    const std::int64_t half[3] = {hx, hy, hz};
    std::vector<double> weight(static_cast<std::size_t>(n_lag_total), 0.0);
    std::vector<double> value(static_cast<std::size_t>(n_lag_total), 0.0);
    if (!std::isnan(r2)) {
        parallel_for(n_lag_total, n_thr, [&](std::int64_t i) {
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
                const std::int64_t bx = (ox < 0 ? ox + counts.N0 : ox) * p1;
                for (std::int64_t oy = lo[1]; oy <= hi[1]; ++oy) {
                    const double dy = double(oy) / double(ny) - p[1];
                    const double sxy = sx + dy * dy;
                    if (!(sxy < r2)) continue;
                    const std::int64_t bxy = (bx + (oy < 0 ? oy + p1 : oy)) * p2;
                    for (std::int64_t oz = lo[2]; oz <= hi[2]; ++oz) {
                        const double dz = double(oz) / double(nz) - p[2];
                        if (!(sxy + dz * dz < r2)) continue;
                        const std::int64_t e = bxy + (oz < 0 ? oz + p2 : oz);
                        const double n = counts.data[e];
                        const double m = values.data[e];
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
    const std::int64_t dx = input.N0, dy = input.N1, dz = input.N2;
    if (dx < 1 || dy < 1 || dz < 1) throw std::invalid_argument("The input array must have extents of at least 1");
    const std::int64_t p0 = 2 * dx - 1, p1 = 2 * dy - 1, p2 = 2 * dz - 1;
    const std::int64_t s = padded_size(p0, p1, p2);
    const int n_thr = check_n_threads(n_threads);

    // One real work array serves the three forward transforms and then holds the values.
    std::vector<double> work(static_cast<std::size_t>(s));
    auto fill = [&](int what) {
        for_elements(s, n_thr, [&](std::int64_t e) { work[e] = 0.0; });
        parallel_for(dx, n_thr, [&](std::int64_t i) {
            for (std::int64_t j = 0; j < dy; ++j) {
                const double* src = input.data + (i * dy + j) * dz;
                double* dst = work.data() + (i * p1 + j) * p2;
                for (std::int64_t k = 0; k < dz; ++k) {
                    const double v = src[k];
                    if (!std::isfinite(v)) continue;
                    dst[k] = what == 0 ? v : what == 1 ? v * v : 1.0;
                }
            }
        });
    };
    auto fz = std::make_unique<fft::complex_array>();
    auto fz2 = std::make_unique<fft::complex_array>();
    auto fi = std::make_unique<fft::complex_array>();
    fill(0);
    fz->forward(work.data(), p0, p1, p2);
    fill(1);
    fz2->forward(work.data(), p0, p1, p2);
    fill(2);
    fi->forward(work.data(), p0, p1, p2);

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

    std::vector<double> count_values(static_cast<std::size_t>(s));
    fft::backward_3d(count_values.data(), *fi, static_cast<int>(p0), static_cast<int>(p1), static_cast<int>(p2));
    fi.reset();
    fft::backward_3d(work.data(), *fz, static_cast<int>(p0), static_cast<int>(p1), static_cast<int>(p2));
    fz.reset();

    // Pair counts are whole numbers: rounding removes the transforms' rounding noise,
    // which would otherwise turn a count of 4 into 3.9999999 and, truncated, into 3.
    for_elements(s, n_thr, [&](std::int64_t e) {
        const double n = std::nearbyint(count_values[e] / double(s));
        const double v = work[e] / (2.0 * double(s));
        count_values[e] = n;
        work[e] = n > 1e-8 ? v / n : 0.0;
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
    adopt(values, std::move(work));
    adopt(counts, std::move(count_values));
}

experimental_variogram compute_variogram(const points& corners, const points& locations,
                                         const std::vector<double>& data, int nx, int ny, int nz,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         const point& origin, const point& rotation) {
    if (data.size() != locations.size())
        throw std::invalid_argument("data must hold one value per location");
    return variogram_from_locations(
        corners, static_cast<std::int64_t>(locations.size()), [&](std::int64_t i) { return locations[i]; }, data,
        nx, ny, nz, n_directions, n_lags, bandwidth, n_threads, seed, origin, rotation);
}

experimental_variogram compute_variogram(const CartesianGrid& grid, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz) {
    if (static_cast<std::int64_t>(data.size()) != grid.size())
        throw std::invalid_argument("data must hold one value per cell of the grid");
    return variogram_from_locations(
        grid.corners(), grid.size(), [&](std::int64_t i) { return grid.location(i); }, data, nx, ny, nz,
        n_directions, n_lags, bandwidth, n_threads, seed, grid.origin(), grid.rotation());
}

experimental_variogram compute_variogram(const BlockModel& block_model, const std::vector<double>& data,
                                         int n_directions, int n_lags, double bandwidth, int n_threads, int seed,
                                         int nx, int ny, int nz) {
    const auto& active = block_model.active_cells();
    if (data.size() != active.size())
        throw std::invalid_argument("data must hold one value per active cell of the block model");
    std::vector<double> full(static_cast<std::size_t>(block_model.full_size()),
                             std::numeric_limits<double>::quiet_NaN());
    for (std::size_t p = 0; p < active.size(); ++p) full[active[p]] = data[p];
    return compute_variogram(block_model.base_grid(), full, n_directions, n_lags, bandwidth, n_threads, seed, nx,
                             ny, nz);
}

}  // namespace geovex
