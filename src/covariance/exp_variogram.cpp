#include "covariance/exp_variogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "estimation/memory_limit.hpp"
#include "module/threads.hpp"
#include "spatial/extreme_points.hpp"
#include "spatial/grid.hpp"

namespace geovex {

namespace {

// With tol below 1 a trial is accepted with probability about 1 - tol, so this bound
// is reached only for tol within about 1e-5 of 1; the caller then gets an error
// instead of a search that never ends.
constexpr long kMaxPerpendicularTrials = 1000000;

// Search-tube radius in the tube's normalised space.
constexpr double kTubeRadius = 1.01;

// One direction's lag classes: sorted class distances, and per class the sum of the
// half squared differences and the number of the pairs whose own class it is. A pair
// of class k feeds every class within `window` of k, so a class's mean is read off
// the sums of its neighbours at the end instead of being updated once per fed class.
struct LagClasses {
    std::vector<double> dist;
    std::vector<double> sum;
    std::vector<std::int64_t> count;
};

struct DirectionResult {
    points lags;
    std::vector<double> values;
    std::vector<int> npairs;
};

// acos(|F·u| / |F|) > angle_tol for a pair separation F, decided without the division
// and acos away from the boundary: acos has slope at least 1 in magnitude, so a margin
// of 1e-9 in the cosine is far beyond the rounding of either form.
class AngleTest {
public:
    explicit AngleTest(double angle_tol) : tol_(angle_tol) {
        fast_ = angle_tol >= 0.0 && angle_tol <= std::acos(-1.0);
        const double c = std::cos(angle_tol);
        lo_ = fast_ ? (c - 1e-9) * (1.0 - 1e-12) : -std::numeric_limits<double>::infinity();
        hi_ = (c + 1e-9) * (1.0 + 1e-12);
    }
    // dot = |F·u|, len = |F|: dot < bound·len surely rejects.
    double rejected_below() const { return lo_; }
    // Exact test; a NaN cosine (a pair of coincident samples) is never rejected.
    bool rejects(double dot, double len) const {
        if (fast_ && dot > hi_ * len) return false;
        const double c = dot / len;
        if (std::isnan(c)) return false;
        return std::acos(c) > tol_;
    }

private:
    double tol_, lo_ = 0, hi_ = 0;
    bool fast_ = false;
};

// The radius search of a neighbourhood built with the tube's anisotropy matrix A:
// every sample whose A-mapped point lies strictly within the radius of the mapped
// centre, nearest first, ties by index, with the squared distance summed as the
// KD-tree sums it. A tree would cost n log n per direction for a few dozen queries;
// the tube is thin across the direction, so bucketing the mapped points on a 2-D
// grid across it costs O(n) and each query reads 3 x 3 buckets.
class TubeSearch {
public:
    TubeSearch(const points& locs, const matrix3& a, double radius) : a_(a), r2_(radius * radius) {
        const std::size_t n = locs.size();
        if (n > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("compute_exp_variogram: too many samples");
        mapped_.resize(n);
        double lo1 = std::numeric_limits<double>::infinity(), hi1 = -lo1, lo2 = lo1, hi2 = -lo1;
        for (std::size_t i = 0; i < n; ++i) {
            const point q = a_ * locs[i];
            mapped_[i] = q;
            // A point with a non-finite coordinate is at no finite distance.
            if (!q.allFinite()) continue;
            lo1 = std::min(lo1, q[1]);
            hi1 = std::max(hi1, q[1]);
            lo2 = std::min(lo2, q[2]);
            hi2 = std::max(hi2, q[2]);
        }
        if (!(lo1 <= hi1)) return;  // no finite point
        // Buckets wider than the radius (by more than any rounding of the bucket
        // arithmetic), and no more of them than about 2n.
        double cell = std::max(std::abs(radius), 1e-300) * (1.0 + 1e-9);
        const double budget = 2.0 * double(n) + 16.0;
        while (((hi1 - lo1) / cell + 1.0) * ((hi2 - lo2) / cell + 1.0) > budget) cell *= 2.0;
        if (!std::isfinite(cell)) return;
        cell_ = cell;
        lo1_ = lo1;
        lo2_ = lo2;
        n1_ = static_cast<std::int64_t>((hi1 - lo1) / cell) + 1;
        n2_ = static_cast<std::int64_t>((hi2 - lo2) / cell) + 1;
        start_.assign(static_cast<std::size_t>(n1_ * n2_ + 1), 0);
        std::vector<std::int64_t> bucket(n, -1);
        for (std::size_t i = 0; i < n; ++i) {
            if (!mapped_[i].allFinite()) continue;
            bucket[i] = bucket_of(mapped_[i][1], mapped_[i][2]);
            ++start_[bucket[i] + 1];
        }
        for (std::size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
        order_.resize(static_cast<std::size_t>(start_.back()));
        std::vector<std::int64_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (bucket[i] >= 0) order_[fill[bucket[i]]++] = static_cast<std::uint32_t>(i);
    }

    void find(const point& center, std::vector<std::pair<double, std::size_t>>& found,
              std::vector<std::size_t>& out) const {
        found.clear();
        out.clear();
        if (n1_ == 0) return;
        const point q = a_ * center;
        if (!q.allFinite()) return;
        const double f1 = std::floor((q[1] - lo1_) / cell_), f2 = std::floor((q[2] - lo2_) / cell_);
        if (f1 < -1.0 || f1 > double(n1_) || f2 < -1.0 || f2 > double(n2_)) return;
        const std::int64_t c1 = static_cast<std::int64_t>(f1), c2 = static_cast<std::int64_t>(f2);
        for (std::int64_t b1 = std::max<std::int64_t>(c1 - 1, 0); b1 <= std::min(c1 + 1, n1_ - 1); ++b1) {
            for (std::int64_t b2 = std::max<std::int64_t>(c2 - 1, 0); b2 <= std::min(c2 + 1, n2_ - 1); ++b2) {
                const std::int64_t b = b1 * n2_ + b2;
                for (std::int64_t e = start_[b]; e < start_[b + 1]; ++e) {
                    const std::uint32_t i = order_[e];
                    const point& p = mapped_[i];
                    double d2 = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        const double diff = q[k] - p[k];
                        d2 += diff * diff;
                    }
                    if (d2 < r2_) found.emplace_back(d2, i);
                }
            }
        }
        std::sort(found.begin(), found.end());
        out.reserve(found.size());
        for (const auto& f : found) out.push_back(f.second);
    }

private:
    std::int64_t bucket_of(double x1, double x2) const {
        const auto b1 = std::min(static_cast<std::int64_t>((x1 - lo1_) / cell_), n1_ - 1);
        const auto b2 = std::min(static_cast<std::int64_t>((x2 - lo2_) / cell_), n2_ - 1);
        return b1 * n2_ + b2;
    }

    matrix3 a_;
    double r2_;
    points mapped_;
    double cell_ = 1.0, lo1_ = 0.0, lo2_ = 0.0;
    std::int64_t n1_ = 0, n2_ = 0;
    std::vector<std::int64_t> start_;
    std::vector<std::uint32_t> order_;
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

// The first class whose distance is at least y (n when none), as a binary search over
// the sorted distances finds it, without data-dependent branches. A table over equal
// steps of [0, far] gives a class at or before the answer, and the answer lies at
// most `span` classes further: counting the distances below y among those `span`
// (padded with +inf) lands on it.
class ClassFinder {
public:
    explicit ClassFinder(const std::vector<double>& dist) : dist_(dist) {
        const std::size_t n = dist.size();
        if (n == 0) return;
        far_ = dist.back();
        const std::size_t steps = 16 * n;
        scale_ = double(steps) / far_;
        if (!(far_ > 0.0) || !std::isfinite(scale_)) return;  // binary search instead
        // first_[s]: the first class at or above (s - 1) / scale. y in step s (by its
        // rounded y·scale) lies within ((s - 1) / scale, (s + 2) / scale).
        first_.resize(steps + 4);
        std::size_t k = 0;
        for (std::size_t s = 0; s < first_.size(); ++s) {
            const double start = (double(s) - 1.0) / scale_;
            while (k < n && dist[k] < start) ++k;
            first_[s] = static_cast<std::uint32_t>(k);
        }
        std::size_t span = 1;
        for (std::size_t s = 0; s + 3 < first_.size(); ++s) span = std::max<std::size_t>(span, first_[s + 3] - first_[s]);
        span_ = static_cast<int>(span);
        padded_.assign(dist.begin(), dist.end());
        padded_.resize(n + span, std::numeric_limits<double>::infinity());
    }

    std::int64_t operator()(double y) const {
        const std::int64_t n = static_cast<std::int64_t>(dist_.size());
        if (!(y <= far_)) return y > far_ ? n : std::lower_bound(dist_.begin(), dist_.end(), y) - dist_.begin();
        if (first_.empty()) return std::lower_bound(dist_.begin(), dist_.end(), y) - dist_.begin();
        const std::size_t s = std::min(static_cast<std::size_t>(y * scale_), first_.size() - 4);
        const std::int64_t k0 = first_[s];
        const double* d = padded_.data() + k0;
        std::int64_t k = k0;
        for (int j = 0; j < span_; ++j) k += d[j] < y ? 1 : 0;
        return k;
    }

private:
    const std::vector<double>& dist_;
    double far_ = 0.0, scale_ = 0.0;
    int span_ = 1;
    std::vector<std::uint32_t> first_;
    std::vector<double> padded_;
};

// Every pair of neighbours within the angle tolerance and the class range goes to its
// own class.
struct PairScratch {
    Eigen::ArrayXd x, y, z, v, len, dot;
    std::vector<std::int32_t> kept;
};

void accumulate_pairs(const std::vector<std::size_t>& nei, const points& locs, const std::vector<double>& values,
                      const point& u, const AngleTest& angle, const ClassFinder& find_class,
                      LagClasses& classes, PairScratch& s) {
    const Eigen::Index m = static_cast<Eigen::Index>(nei.size());
    const std::int64_t n_lags = static_cast<std::int64_t>(classes.dist.size());
    if (m < 2 || n_lags == 0) return;
    if (s.x.size() < m) {
        for (Eigen::ArrayXd* a : {&s.x, &s.y, &s.z, &s.v, &s.len, &s.dot}) a->resize(m);
        s.kept.resize(static_cast<std::size_t>(m));
    }
    for (Eigen::Index a = 0; a < m; ++a) {
        const point& p = locs[nei[a]];
        s.x[a] = p[0];
        s.y[a] = p[1];
        s.z[a] = p[2];
        s.v[a] = values[nei[a]];
    }
    const double far = classes.dist.back();
    const double lo = angle.rejected_below();
    const double ux = u[0], uy = u[1], uz = u[2];
    double* len = s.len.data();
    double* dot = s.dot.data();
    std::int32_t* kept = s.kept.data();
    double* sum = classes.sum.data();
    std::int64_t* count = classes.count.data();
    for (Eigen::Index a = 0; a + 1 < m; ++a) {
        const double px = s.x[a], py = s.y[a], pz = s.z[a], pv = s.v[a];
        const Eigen::Index rest = m - a - 1;
        // Lengths and projections of the pairs (a, b > a) as whole arrays, which Eigen
        // vectorises. Most pairs fail the angle test: a branch-free pass keeps the
        // others, and only those meet the exact tests and the class updates.
        const auto fx = px - s.x.segment(a + 1, rest);
        const auto fy = py - s.y.segment(a + 1, rest);
        const auto fz = pz - s.z.segment(a + 1, rest);
        s.len.head(rest) = (fx * fx + fy * fy + fz * fz).sqrt();
        s.dot.head(rest) = (fx * ux + fy * uy + fz * uz).abs();
        std::int32_t n_kept = 0;
        for (Eigen::Index r = 0; r < rest; ++r) {
            kept[n_kept] = static_cast<std::int32_t>(r);
            n_kept += !(dot[r] < lo * len[r]) & !(len[r] > far);
        }
        const double* vb = s.v.data() + a + 1;
        for (std::int32_t i = 0; i < n_kept; ++i) {
            const std::int32_t r = kept[i];
            if (angle.rejects(dot[r], len[r])) continue;
            const std::int64_t k = find_class(len[r]);
            if (k >= n_lags) continue;
            const double d = pv - vb[r];
            sum[k] += 0.5 * (d * d);
            ++count[k];
        }
    }
}

}  // namespace

point random_perpendicular(const point& v, engine& eng, double tol) {
    if (!(tol >= 0.0 && tol < 1.0)) throw std::invalid_argument("tol must lie in [0, 1)");
    const point w = v / v.norm();
    for (long trial = 0; trial < kMaxPerpendicularTrials; ++trial) {
        // The positive octant suffices: the tube's cross-section is circular.
        const double x = uniform01(eng);
        const double y = uniform01(eng);
        const double z = uniform01(eng);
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
        throw std::invalid_argument("compute_exp_variogram: data_values must hold one value per location of data_locs");
    for (double v : data_values)
        if (std::isnan(v)) throw std::invalid_argument("compute_exp_variogram: data_values must not contain NaN");
    if (!(tol >= 0.0 && tol < 1.0)) throw std::invalid_argument("compute_exp_variogram: tol must lie in [0, 1)");

    const double pi = std::acos(-1.0);
    const AngleTest angle(angle_tol / 180.0 * pi);

    engine master = make_engine(seed);
    const int n_thr = team_size(n_threads);

    const std::uint32_t s1 = master();
    // The extreme-point search takes an int seed, and a negative one collapses its
    // direction set to a single axis (every sphere index <= 0 is the same point), so
    // the data extent would come from two points: keep the draw non-negative.
    const BoundingBox box(extreme_points(data_locs, 300, static_cast<int>(s1 & 0x7FFFFFFFu), n_thr));
    const point len = box.length();
    const matrix3 box_inv = Ellipsoid(len.x(), len.y(), len.z(), 90.0, 0.0, 0.0).inv_matrix();

    const std::uint32_t s2 = master();
    const points dirs = generate_random_sphere(n_directions, s2,
                                               "compute_exp_variogram: n_directions = " + std::to_string(n_directions));
    const std::size_t n_dirs = dirs.size();
    std::vector<std::uint32_t> dir_seeds(n_dirs);
    for (auto& s : dir_seeds) s = master();

    const std::vector<std::size_t> centers = select_centers(data_values, n_centers, master);

    // Each direction builds its search, uses it for every centre and drops it, so
    // only one search per thread is alive at a time.
    std::vector<DirectionResult> results(n_dirs);
    const std::int64_t window = window_size;
    // Every direction costs at least a pass over the samples; with few of them a
    // larger team costs more than it saves.
    const std::int64_t work = static_cast<std::int64_t>(n_dirs) * static_cast<std::int64_t>(data_locs.size() + 1);
    const int team = threads_for(work, 1 << 14, n_thr);
    // Each direction in progress holds its lag classes: per lag a distance, a sum and
    // a count, and for the class lookup a padded distance and 16 steps (the lookup is
    // built whenever the largest distance is positive and finite, which the |normal| +
    // lag_tol lengths give on any data). n_lags is checked against that before any
    // direction starts, and a failed allocation names it.
    const std::size_t at_once = std::min<std::size_t>(n_dirs, static_cast<std::size_t>(team));
    const std::string lag_request = "compute_exp_variogram: n_lags = " + std::to_string(n_lags) +
                                    " per direction, " + std::to_string(at_once) + " at once";
    check_fits_in_memory(double(at_once) * double(std::max(n_lags, 0)) *
                             (3.0 * sizeof(double) + sizeof(std::int64_t) + 16.0 * sizeof(std::uint32_t)),
                         lag_request);
    const auto direction = [&](std::int64_t d) {
        std::vector<std::pair<double, std::size_t>> found;
        std::vector<std::size_t> neighbors;
        PairScratch scratch;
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
        const TubeSearch tube(data_locs, a, kTubeRadius);

        LagClasses classes;
        NormalDraw normal;
        const std::int64_t n_cls = n_lags > 0 ? n_lags : 0;
        classes.dist.resize(static_cast<std::size_t>(n_cls));
        for (double& t : classes.dist) {
            const double s = std::abs(normal(eng)) + lag_tol;
            t = (box_inv * (s * u)).norm();
        }
        std::sort(classes.dist.begin(), classes.dist.end());
        classes.sum.assign(classes.dist.size(), 0.0);
        classes.count.assign(classes.dist.size(), 0);

        const ClassFinder find_class(classes.dist);
        for (std::size_t c : centers) {
            interruption_point();
            tube.find(data_locs[c], found, neighbors);
            accumulate_pairs(neighbors, data_locs, data_values, u, angle, find_class, classes, scratch);
        }

        // Class j takes the pairs of every class k with |k - j| <= window.
        DirectionResult& out = results[d];
        for (std::int64_t j = 0; j < n_cls; ++j) {
            const std::int64_t lo = j - window < 0 ? 0 : j - window;
            const std::int64_t hi = std::min(j + window, n_cls - 1);
            double sum = 0.0;
            std::int64_t count = 0;
            for (std::int64_t k = lo; k <= hi; ++k) {
                sum += classes.sum[k];
                count += classes.count[k];
            }
            if (count <= 0) continue;
            out.lags.push_back(classes.dist[j] * u);
            out.values.push_back(sum / double(count));
            out.npairs.push_back(static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max())));
        }
    };
    naming_allocation([&] { return lag_request; },
                      [&] { parallel_for(static_cast<std::int64_t>(n_dirs), team, direction); });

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
