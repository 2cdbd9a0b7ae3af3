#include "covariance/exp_variogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>

#include "module/threads.hpp"
#include "spatial/extreme_points.hpp"
#include "spatial/grid.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace {

// With tol below 1 a trial is accepted with probability about 1 - tol, so this bound
// is reached only for tol within about 1e-5 of 1; the caller then gets an error
// instead of a search that never ends.
constexpr long kMaxPerpendicularTrials = 1000000;

// Search-tube radius in the tube's normalised space.
constexpr double kTubeRadius = 1.01;

// One direction's lag classes: sorted class distances, running means and counts.
struct LagClasses {
    std::vector<double> dist;
    std::vector<double> mean;
    std::vector<std::int64_t> count;
};

struct DirectionResult {
    points lags;
    std::vector<double> values;
    std::vector<int> npairs;
};

// acos(c) > angle_tol, decided without acos away from the boundary. acos has slope
// at least 1 in magnitude, so a margin of 1e-9 in c is far beyond its rounding.
class AngleTest {
public:
    explicit AngleTest(double angle_tol) : tol_(angle_tol) {
        fast_ = angle_tol >= 0.0 && angle_tol <= std::acos(-1.0);
        const double c = std::cos(angle_tol);
        lo_ = c - 1e-9;
        hi_ = c + 1e-9;
    }
    // NaN (a pair of coincident samples) is never rejected.
    bool rejects(double c) const {
        if (fast_) {
            if (c < lo_) return true;
            if (c > hi_ || std::isnan(c)) return false;
        }
        return std::acos(c) > tol_;
    }

private:
    double tol_, lo_ = 0, hi_ = 0;
    bool fast_ = false;
};

std::vector<std::size_t> select_centers(const std::vector<double>& values, int n_centers, engine& master) {
    const std::size_t n = values.size();
    std::vector<std::size_t> centers;
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(n_centers)) >= static_cast<std::uint64_t>(n) - 1) {
        centers.resize(n);
        for (std::size_t i = 0; i < n; ++i) centers[i] = i;
        return centers;
    }
    // Highest values first, ties by index.
    std::vector<std::pair<double, std::size_t>> sorted(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {-values[i], i};
    std::sort(sorted.begin(), sorted.end());

    const double g = (static_cast<double>(n_centers) / static_cast<double>(n) + 0.25) * static_cast<double>(n);
    std::size_t k = 0;
    while (k < n && static_cast<double>(k) < g) ++k;
    std::vector<std::size_t> candidates(k);
    for (std::size_t j = 0; j < k; ++j) candidates[j] = sorted[j].second;
    shuffle(candidates, master);

    const std::size_t count = std::min(static_cast<std::size_t>(n_centers), k);
    centers.resize(count);
    for (std::size_t j = 0; j < count; ++j) centers[j] = j == 0 ? sorted[0].second : candidates[j];
    return centers;
}

void accumulate_pairs(const std::vector<std::size_t>& nei, const points& locs, const std::vector<double>& values,
                      const point& u, const AngleTest& angle, std::int64_t window, LagClasses& classes,
                      std::vector<double>& scratch) {
    const std::size_t m = nei.size();
    // Gathered once per centre: the pair loop then reads contiguous memory.
    scratch.resize(4 * m);
    double* xs = scratch.data();
    double* ys = xs + m;
    double* zs = ys + m;
    double* vs = zs + m;
    for (std::size_t a = 0; a < m; ++a) {
        const point& p = locs[nei[a]];
        xs[a] = p[0];
        ys[a] = p[1];
        zs[a] = p[2];
        vs[a] = values[nei[a]];
    }
    const double* dist_begin = classes.dist.data();
    const double* dist_end = dist_begin + classes.dist.size();
    const std::int64_t n_lags = static_cast<std::int64_t>(classes.dist.size());
    if (n_lags == 0) return;
    const double far = classes.dist.back();
    const double ux = u[0], uy = u[1], uz = u[2];
    for (std::size_t a = 0; a < m; ++a) {
        const double px = xs[a], py = ys[a], pz = zs[a], pv = vs[a];
        for (std::size_t b = a + 1; b < m; ++b) {
            const double fx = px - xs[b], fy = py - ys[b], fz = pz - zs[b];
            const double y = std::sqrt(fx * fx + fy * fy + fz * fz);
            if (y > far) continue;  // past every class
            const double c = std::abs(fx * ux + fy * uy + fz * uz) / y;
            if (angle.rejects(c)) continue;
            const std::int64_t k = std::lower_bound(dist_begin, dist_end, y) - dist_begin;
            if (k >= n_lags) continue;
            const double d = pv - vs[b];
            const double g = 0.5 * (d * d);
            const std::int64_t lo = std::max<std::int64_t>(0, k - window);
            const std::int64_t hi = std::min<std::int64_t>(k + window, n_lags - 1);
            for (std::int64_t j = lo; j <= hi; ++j) {
                const double nj = static_cast<double>(classes.count[j]);
                classes.mean[j] = nj * classes.mean[j] / (nj + 1.0) + g / (nj + 1.0);
                ++classes.count[j];
            }
        }
    }
}

}  // namespace

point random_perpendicular(const point& v, engine& eng, double tol) {
    if (!(tol >= 0.0 && tol < 1.0)) throw std::invalid_argument("tol must lie in [0, 1)");
    const point w = v / v.norm();
    for (long trial = 0; trial < kMaxPerpendicularTrials; ++trial) {
        const double x = uniform(eng, -1.0, 1.0);
        const double y = uniform(eng, -1.0, 1.0);
        const double z = uniform(eng, -1.0, 1.0);
        point r(x, y, z);
        r /= r.norm();
        const double h = r.dot(w);
        if (tol < std::abs(std::abs(h) - 1.0)) return r - h * w;
    }
    throw std::runtime_error("No direction far enough from parallel was found; lower tol");
}

experimental_variogram compute_exp_variogram(const points& data_locs, const std::vector<double>& data_values,
                                             int n_centers, double angle_tol, int n_lags, double lag_tol,
                                             double bandwidth, int window_size, int n_directions, double tol,
                                             int n_threads, int seed) {
    if (data_values.size() != data_locs.size())
        throw std::invalid_argument("data_values must hold one value per location of data_locs");
    for (double v : data_values)
        if (std::isnan(v)) throw std::invalid_argument("data_values must not contain NaN");
    if (!(tol >= 0.0 && tol < 1.0)) throw std::invalid_argument("tol must lie in [0, 1)");

    const double pi = std::acos(-1.0);
    const AngleTest angle(angle_tol / 180.0 * pi);

    engine master = make_engine(seed);
    const int n_thr = check_n_threads(n_threads);

    const std::uint32_t s1 = master();
    const BoundingBox box(extreme_points(data_locs, 300, static_cast<int>(s1), n_thr));
    const point len = box.length();
    const matrix3 box_inv = Ellipsoid(len.x(), len.y(), len.z(), 90.0, 0.0, 0.0).inv_matrix();

    const std::uint32_t s2 = master();
    const points dirs = generate_random_sphere(n_directions, s2);
    const std::size_t n_dirs = dirs.size();
    std::vector<std::uint32_t> dir_seeds(n_dirs);
    for (auto& s : dir_seeds) s = master();

    const std::vector<std::size_t> centers = select_centers(data_values, n_centers, master);

    // Each direction builds its tube, uses it for every centre and drops it, so only
    // one tree per thread is alive at a time.
    std::vector<DirectionResult> results(n_dirs);
    const std::int64_t window = window_size;
    parallel_for(static_cast<std::int64_t>(n_dirs), n_thr, [&](std::int64_t d) {
        thread_local SearchBuffer buffer;
        thread_local std::vector<double> scratch;
        engine eng(dir_seeds[d]);
        const point& u = dirs[d];
        const double l = (box_inv * u).norm();

        const point p = random_perpendicular(u, eng, tol);
        const point r0 = u / u.norm();
        const point r1 = p / p.norm();
        const point c01 = r0.cross(r1);
        const point r2 = c01 / c01.norm();
        matrix3 a;
        a.row(0) = r0.transpose() / (3.0 * l);
        a.row(1) = r1.transpose() / (l * bandwidth);
        a.row(2) = r2.transpose() / (l * bandwidth);
        const Neighborhood tube(data_locs, Ellipsoid(a));

        LagClasses classes;
        NormalDraw normal;
        classes.dist.resize(n_lags > 0 ? n_lags : 0);
        for (double& t : classes.dist) {
            const double s = std::abs(normal(eng)) + lag_tol;
            t = (box_inv * (s * u)).norm();
        }
        std::sort(classes.dist.begin(), classes.dist.end());
        classes.mean.assign(classes.dist.size(), 0.0);
        classes.count.assign(classes.dist.size(), 0);

        for (std::size_t c : centers) {
            tube.radius_search(data_locs[c], kTubeRadius, buffer);
            accumulate_pairs(buffer.indices, data_locs, data_values, u, angle, window, classes, scratch);
        }

        DirectionResult& out = results[d];
        for (std::size_t i = 0; i < classes.dist.size(); ++i) {
            if (classes.count[i] <= 0) continue;
            out.lags.push_back(classes.dist[i] * u);
            out.values.push_back(classes.mean[i]);
            out.npairs.push_back(static_cast<int>(
                std::min<std::int64_t>(classes.count[i], std::numeric_limits<int>::max())));
        }
    });

    points lags;
    std::vector<double> values;
    std::vector<int> npairs, ids;
    for (std::size_t d = 0; d < n_dirs; ++d) {
        const DirectionResult& r = results[d];
        lags.insert(lags.end(), r.lags.begin(), r.lags.end());
        values.insert(values.end(), r.values.begin(), r.values.end());
        npairs.insert(npairs.end(), r.npairs.begin(), r.npairs.end());
        ids.insert(ids.end(), r.lags.size(), static_cast<int>(d));
    }
    return experimental_variogram(lags, values, npairs, ids, dirs);
}

}  // namespace geovex
