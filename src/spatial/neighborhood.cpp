#include "spatial/neighborhood.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <nanoflann.hpp>

#include "module/threads.hpp"

namespace geovex {

namespace detail {

// A point with a non-finite coordinate would corrupt the tree's splits, and so the
// searches for every other point. The tree reads such a point at the far corner of
// the representable space instead: its squared distance to any finite query
// overflows to infinity, which no search accepts, so it keeps its index and is never
// returned as a neighbour.
constexpr double kFar = std::numeric_limits<double>::max();

// The point list as the tree library reads it.
struct Cloud {
    points pts;
    points stored;          // the points as given, kept only once one is not finite
    bool replaced = false;  // some point of pts stands in for a non-finite one

    void assign(points ps) {
        for (const point& p : ps)
            if (!p.allFinite()) replaced = true;
        if (replaced) {
            stored = ps;
            for (point& p : ps)
                if (!p.allFinite()) p = point::Constant(kFar);
        }
        pts = std::move(ps);
    }
    void append(const point& p) {
        const bool finite = p.allFinite();
        if (!finite && !replaced) {
            stored = pts;
            replaced = true;
        }
        if (replaced) stored.push_back(p);
        pts.push_back(finite ? p : point::Constant(kFar));
    }
    const points& given() const { return replaced ? stored : pts; }

    std::size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return pts[i][d]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};

using Metric = nanoflann::L2_Simple_Adaptor<double, Cloud, double, std::uint32_t>;
using StaticIndex = nanoflann::KDTreeSingleIndexAdaptor<Metric, Cloud, 3, std::uint32_t>;
using DynamicIndex = nanoflann::KDTreeSingleIndexDynamicAdaptor<Metric, Cloud, 3, std::uint32_t>;

#if NANOFLANN_VERSION >= 0x150
using SearchParams = nanoflann::SearchParameters;
#else
using SearchParams = nanoflann::SearchParams;
#endif

// Default-constructed parameters mean eps = 0: exact searches.
const SearchParams exact_search{};

constexpr std::size_t leaf_size = 10;
// The dynamic index keeps floor(log2(max)) + 1 sub-trees and holds at most
// 2^(that count) - 1 points.
constexpr std::size_t dynamic_capacity = 1000000000u;

// The tree reads the cloud through a reference: both live in this one object, which
// is never moved once built.
struct StaticTree {
    Cloud cloud;
    std::unique_ptr<StaticIndex> index;

    explicit StaticTree(points pts) {
        cloud.assign(std::move(pts));
        index = std::make_unique<StaticIndex>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(leaf_size));
    }
    StaticTree(const StaticTree&) = delete;
    StaticTree& operator=(const StaticTree&) = delete;
};

struct DynamicTree {
    Cloud cloud;
    std::unique_ptr<DynamicIndex> index;

    explicit DynamicTree(points pts) {
        cloud.assign(std::move(pts));
        check_capacity(0);
        index = std::make_unique<DynamicIndex>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(leaf_size),
                                               dynamic_capacity);
    }
    DynamicTree(const DynamicTree&) = delete;
    DynamicTree& operator=(const DynamicTree&) = delete;

    void check_capacity(std::size_t extra) const {
        if (cloud.pts.size() + extra > dynamic_capacity)
            throw std::length_error("DynamicNeighborhood holds at most 1000000000 points");
    }
};

namespace {

// Builds a tree of pts. A large build runs on a thread of its own while the calling
// thread keeps answering interrupts: when interrupted, the call raises at once, and
// the build, which cannot stop midway, finishes in the background and is dropped (it
// owns its points and shares nothing).
constexpr std::size_t kBackgroundBuild = 200000;

template <class Tree>
std::shared_ptr<Tree> build_tree(points pts) {
    if (pts.size() < kBackgroundBuild) return std::make_shared<Tree>(std::move(pts));
    auto slot = std::make_shared<std::promise<std::shared_ptr<Tree>>>();
    std::future<std::shared_ptr<Tree>> result = slot->get_future();
    auto input = std::make_shared<points>(std::move(pts));
    try {
        std::thread([slot, input] {
            try {
                slot->set_value(std::make_shared<Tree>(std::move(*input)));
            } catch (...) {
                slot->set_exception(std::current_exception());
            }
        }).detach();
    } catch (const std::system_error&) {
        return std::make_shared<Tree>(std::move(*input));  // no thread to spare: build here
    }
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) interruption_point();
    return result.get();
}

// k nearest, kept sorted by insertion; an entry found later with a distance equal to
// an earlier one stands after it.
class KnnResult {
public:
    using DistanceType = double;
    using IndexType = std::uint32_t;
    KnnResult(std::size_t* idx, double* d2, std::size_t capacity,
              double bound2 = std::numeric_limits<double>::max())
        : idx_(idx), d2_(d2), capacity_(capacity) {
        d2_[capacity_ - 1] = bound2;  // read as the worst distance until the result fills
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }
    double worstDist() const { return d2_[capacity_ - 1]; }
    void sort() {}
    template <class Index>
    bool addPoint(double dist, Index index) {
        std::size_t i = count_;
        for (; i > 0 && d2_[i - 1] > dist; --i) {
            if (i < capacity_) {
                d2_[i] = d2_[i - 1];
                idx_[i] = idx_[i - 1];
            }
        }
        if (i < capacity_) {
            d2_[i] = dist;
            idx_[i] = static_cast<std::size_t>(index);
        }
        if (count_ < capacity_) ++count_;
        return true;
    }

private:
    std::size_t* idx_;
    double* d2_;
    std::size_t capacity_;
    std::size_t count_ = 0;
};

// Every point strictly inside the squared radius, in the order found.
class RadiusResult {
public:
    using DistanceType = double;
    using IndexType = std::uint32_t;
    RadiusResult(double r2, std::vector<std::pair<std::uint32_t, double>>& out) : r2_(r2), out_(out) { out_.clear(); }
    std::size_t size() const { return out_.size(); }
    bool empty() const { return out_.empty(); }
    bool full() const { return true; }
    double worstDist() const { return r2_; }
    void sort() {}
    template <class Index>
    bool addPoint(double dist, Index index) {
        if (dist < r2_) out_.emplace_back(static_cast<std::uint32_t>(index), dist);
        return true;
    }

private:
    double r2_;
    std::vector<std::pair<std::uint32_t, double>>& out_;
};

template <class Index>
void knn_into(const Index& index, const point& q, std::size_t k, SearchBuffer& out,
              double bound2 = std::numeric_limits<double>::max()) {
    out.indices.resize(k);
    out.dist2.resize(k);
    if (k == 0) return;
    KnnResult result(out.indices.data(), out.dist2.data(), k, bound2);
    index.findNeighbors(result, q.data(), exact_search);
    out.indices.resize(result.size());
    out.dist2.resize(result.size());
}

// Every point the search accepts, in the order found; ordered afterwards by a stable
// sort on the distance, which is what KnnResult's insertions give when it never has
// to drop a point (a search for at least as many points as the tree holds), at
// n log n instead of n^2.
class AllResult {
public:
    using DistanceType = double;
    using IndexType = std::uint32_t;
    explicit AllResult(std::vector<std::pair<std::uint32_t, double>>& out) : out_(out) { out_.clear(); }
    std::size_t size() const { return out_.size(); }
    bool empty() const { return out_.empty(); }
    bool full() const { return false; }
    double worstDist() const { return std::numeric_limits<double>::max(); }
    void sort() {}
    template <class Index>
    bool addPoint(double dist, Index index) {
        out_.emplace_back(static_cast<std::uint32_t>(index), dist);
        return true;
    }

private:
    std::vector<std::pair<std::uint32_t, double>>& out_;
};

template <class Index>
void all_into(const Index& index, const point& q, SearchBuffer& out) {
    AllResult result(out.scratch);
    index.findNeighbors(result, q.data(), exact_search);
    auto& found = out.scratch;
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    out.indices.resize(found.size());
    out.dist2.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        out.indices[i] = found[i].first;
        out.dist2[i] = found[i].second;
    }
}

template <class Index>
void radius_into(const Index& index, const point& q, double max_radius, bool sorted, SearchBuffer& out) {
    RadiusResult result(max_radius * max_radius, out.scratch);
    index.findNeighbors(result, q.data(), exact_search);
    auto& found = out.scratch;
    if (sorted)
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.second < b.second || (a.second == b.second && a.first < b.first);
        });
    out.indices.resize(found.size());
    out.dist2.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        out.indices[i] = found[i].first;
        out.dist2[i] = found[i].second;
    }
}

std::size_t checked_k(int max_size, std::size_t n) {
    if (max_size < 0) throw std::length_error("vector too long: max_size = " + std::to_string(max_size));
    return std::min(static_cast<std::size_t>(max_size), n);
}

points mapped(const points& locations, const Ellipsoid* e) {
    if (!e) return locations;
    points out(locations.size());
    const matrix3& f = e->matrix();
    for (std::size_t i = 0; i < locations.size(); ++i) out[i] = f * locations[i];
    return out;
}

thread_local SearchBuffer local_buffer;

// `cls` is the class whose nearest_neighbor was called.
std::string no_nearest(const char* cls) {
    return std::string(cls) +
           ".nearest_neighbor: no point found (the neighborhood holds no point, or the query is not finite)";
}

}  // namespace
}  // namespace detail

// ---- Neighborhood -------------------------------------------------------------

Neighborhood::Neighborhood() : tree_(std::make_shared<const detail::StaticTree>(points{})) {}

Neighborhood::Neighborhood(const points& locations)
    : tree_(detail::build_tree<detail::StaticTree>(detail::mapped(locations, nullptr))) {}

Neighborhood::Neighborhood(const points& locations, const Ellipsoid& ellipsoid)
    : tree_(detail::build_tree<detail::StaticTree>(detail::mapped(locations, &ellipsoid))),
      anisotropic_(true),
      ellipsoid_(ellipsoid) {}

std::size_t Neighborhood::size() const { return tree_->cloud.pts.size(); }

const points& Neighborhood::search_points() const { return tree_->cloud.given(); }

void Neighborhood::knn_search(const point& center, std::size_t k, SearchBuffer& out) const {
    if (k >= size() && size() > 0)
        detail::all_into(*tree_->index, to_search_space(center), out);
    else
        detail::knn_into(*tree_->index, to_search_space(center), std::min(k, size()), out);
}

void Neighborhood::knn_search_within(const point& center, std::size_t k, double bound2, SearchBuffer& out) const {
    if (k >= size() || !(bound2 < std::numeric_limits<double>::max())) {
        knn_search(center, k, out);
        return;
    }
    detail::knn_into(*tree_->index, to_search_space(center), k, out, bound2);
}

void Neighborhood::radius_search(const point& center, double max_radius, SearchBuffer& out) const {
    detail::radius_into(*tree_->index, to_search_space(center), max_radius, true, out);
}

std::vector<std::size_t> Neighborhood::find_neighbors(const point& center, int max_size) const {
    const std::size_t k = detail::checked_k(max_size, size());
    auto& buf = detail::local_buffer;
    knn_search(center, k, buf);
    return buf.indices;
}

std::vector<std::size_t> Neighborhood::find_neighbors(const point& center, double max_radius) const {
    auto& buf = detail::local_buffer;
    radius_search(center, max_radius, buf);
    return buf.indices;
}

std::size_t Neighborhood::nearest_neighbor(const point& p) const {
    auto& buf = detail::local_buffer;
    knn_search(p, 1, buf);
    if (buf.indices.empty()) throw std::invalid_argument(detail::no_nearest("Neighborhood"));
    return buf.indices[0];
}

std::size_t Neighborhood::memory_usage() const {
    auto& index = *tree_->index;
    return sizeof(detail::StaticTree) + (tree_->cloud.pts.capacity() + tree_->cloud.stored.capacity()) * sizeof(point) +
           index.usedMemory(index);
}

// ---- DynamicNeighborhood ------------------------------------------------------

DynamicNeighborhood::DynamicNeighborhood() : tree_(std::make_shared<detail::DynamicTree>(points{})) {}

DynamicNeighborhood::DynamicNeighborhood(const Ellipsoid& ellipsoid)
    : tree_(std::make_shared<detail::DynamicTree>(points{})), anisotropic_(true), ellipsoid_(ellipsoid) {}

DynamicNeighborhood::DynamicNeighborhood(const points& locations)
    : tree_(detail::build_tree<detail::DynamicTree>(detail::mapped(locations, nullptr))) {}

DynamicNeighborhood::DynamicNeighborhood(const points& locations, const Ellipsoid& ellipsoid)
    : tree_(detail::build_tree<detail::DynamicTree>(detail::mapped(locations, &ellipsoid))),
      anisotropic_(true),
      ellipsoid_(ellipsoid) {}

std::size_t DynamicNeighborhood::size() const { return tree_->cloud.pts.size(); }

const points& DynamicNeighborhood::search_points() const { return tree_->cloud.given(); }

std::vector<std::size_t> DynamicNeighborhood::find_neighbors(const point& center, int max_size) const {
    const std::size_t k = detail::checked_k(max_size, size());
    auto& buf = detail::local_buffer;
    detail::knn_into(*tree_->index, to_search_space(center), k, buf);
    return buf.indices;
}

std::vector<std::size_t> DynamicNeighborhood::find_neighbors(const point& center, double max_radius) const {
    auto& buf = detail::local_buffer;
    detail::radius_into(*tree_->index, to_search_space(center), max_radius, false, buf);
    return buf.indices;
}

std::size_t DynamicNeighborhood::nearest_neighbor(const point& p) const {
    auto& buf = detail::local_buffer;
    detail::knn_into(*tree_->index, to_search_space(p), std::min<std::size_t>(1, size()), buf);
    if (buf.indices.empty()) throw std::invalid_argument(detail::no_nearest("DynamicNeighborhood"));
    return buf.indices[0];
}

void DynamicNeighborhood::add_point(const point& p) { add_points(points{p}); }

void DynamicNeighborhood::add_points(const points& ps) {
    if (ps.empty()) return;
    auto& t = *tree_;
    t.check_capacity(ps.size());
    const std::size_t n = t.cloud.pts.size();
    // Grow geometrically: reserving exactly n + k here would copy every stored point
    // on each single-point add, making a run of adds quadratic.
    if (t.cloud.pts.capacity() < n + ps.size()) t.cloud.pts.reserve(std::max(n + ps.size(), 2 * n));
    for (const point& p : ps) t.cloud.append(to_search_space(p));
    t.index->addPoints(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + ps.size() - 1));
}

void DynamicNeighborhood::remove_point(int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= size()) return;
    tree_->index->removePoint(static_cast<std::size_t>(id));
}

}  // namespace geovex
