#pragma once
// KD-tree neighbourhoods over 3-D points, optionally measured in an ellipsoid's
// anisotropic space. The tree library stays behind the .cpp: including this header
// costs only Eigen.
//
// Searches are exact: a k-nearest search returns the true k nearest stored points
// (ties in any order) and a radius search every stored point strictly inside the
// radius. Points and tree live together in one shared, immutable object, so copies
// of a neighbourhood are cheap and each stays valid on its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace detail {
struct StaticTree;
struct DynamicTree;
}  // namespace detail

// Per-thread buffers for the allocation-free search forms: keep one per thread and
// reuse it across queries, so a search allocates nothing once the buffers have grown.
struct SearchBuffer {
    std::vector<std::size_t> indices;  // the result, in the order the search defines
    std::vector<double> dist2;         // squared distances in the search space, same order
    std::vector<std::pair<std::uint32_t, double>> scratch;
};

class Neighborhood {
public:
    Neighborhood();  // holds no point
    explicit Neighborhood(const points& locations);
    Neighborhood(const points& locations, const Ellipsoid& ellipsoid);

    // k nearest (k = min(max_size, size())), nearest first. max_size < 0 throws
    // std::length_error.
    std::vector<std::size_t> find_neighbors(const point& center, int max_size) const;
    // All points strictly within max_radius, nearest first.
    std::vector<std::size_t> find_neighbors(const point& center, double max_radius) const;
    // Throws std::invalid_argument when the neighbourhood holds no point.
    std::size_t nearest_neighbor(const point& p) const;

    // Allocation-free forms for hot loops; fill out.indices and out.dist2.
    void knn_search(const point& center, std::size_t k, SearchBuffer& out) const;
    // The same result as knn_search, given `bound2`, a squared search-space distance
    // that exceeds the k-th nearest one (for instance the largest distance to any k
    // stored points, slightly enlarged): the search then skips from the start the
    // parts of the tree beyond it. The order of the result, ties included, does not
    // change, since the tree is visited in the same order and no point of the result
    // lies beyond the bound.
    void knn_search_within(const point& center, std::size_t k, double bound2, SearchBuffer& out) const;
    void radius_search(const point& center, double max_radius, SearchBuffer& out) const;

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The stored points, already mapped into the search space.
    const points& search_points() const;
    bool anisotropic() const { return anisotropic_; }
    const Ellipsoid& ellipsoid() const { return ellipsoid_; }
    point to_search_space(const point& p) const { return anisotropic_ ? ellipsoid_.forward(p) : p; }
    // Bytes held by the points and the tree.
    std::size_t memory_usage() const;

private:
    std::shared_ptr<const detail::StaticTree> tree_;
    bool anisotropic_ = false;
    Ellipsoid ellipsoid_;
};

// A neighbourhood that grows by appending points and forgets removed ones. Copies
// share one state: adding or removing through any copy is seen by all.
class DynamicNeighborhood {
public:
    DynamicNeighborhood();
    explicit DynamicNeighborhood(const Ellipsoid& ellipsoid);
    explicit DynamicNeighborhood(const points& locations);
    DynamicNeighborhood(const points& locations, const Ellipsoid& ellipsoid);

    // k nearest among the points not removed, nearest first; fewer than k when fewer remain.
    std::vector<std::size_t> find_neighbors(const point& center, int max_size) const;
    // Every remaining point strictly within max_radius, in the order found (unsorted).
    std::vector<std::size_t> find_neighbors(const point& center, double max_radius) const;
    std::size_t nearest_neighbor(const point& p) const;

    void add_point(const point& p);
    void add_points(const points& ps);
    // Ignored unless 0 <= id < number of points added so far.
    void remove_point(int id);

    // Stored points, removed ones included (indices never shift).
    std::size_t size() const;
    const points& search_points() const;
    bool anisotropic() const { return anisotropic_; }
    const Ellipsoid& ellipsoid() const { return ellipsoid_; }
    point to_search_space(const point& p) const { return anisotropic_ ? ellipsoid_.forward(p) : p; }

private:
    std::shared_ptr<detail::DynamicTree> tree_;
    bool anisotropic_ = false;
    Ellipsoid ellipsoid_;
};

}  // namespace geovex
