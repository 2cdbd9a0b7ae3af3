#pragma once
// Neighbour getters: from a target location to the data indices an estimator may
// use there. One KD-tree search (k nearest, or all within a radius; nearest first)
// thinned by an optional cap per octant around the target and an optional cap per
// drill hole. Both caps keep, in search order, the first `cap` candidates of each
// key, so after a nearest-first search each octant (drill hole) keeps its nearest.
//
// Hot loops hold a NeighborSearch and one NeiBuffer per thread: a query then
// allocates nothing once the buffer has grown. NeiGetter is the type-erased form.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/types.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// Searches return std::size_t indices; getters hand them on without a copy.
static_assert(std::is_same<std::uint64_t, std::size_t>::value, "data indices are std::size_t");

using NeiGetter = std::function<std::vector<std::uint64_t>(const point&)>;

// Octant of p around t: (x > 0) + 2 (y > 0) + 4 (z > 0) for d = p - t. A zero
// component, or NaN, counts as not positive.
inline int octant_code(const point& p, const point& t) {
    const double dx = p[0] - t[0], dy = p[1] - t[1], dz = p[2] - t[2];
    return (dx > 0.0 ? 1 : 0) + (dy > 0.0 ? 2 : 0) + (dz > 0.0 ? 4 : 0);
}

// Scratch of one thread's queries.
struct NeiBuffer {
    SearchBuffer search;  // search.indices holds the result of the last query
    std::vector<std::pair<int, std::uint32_t>> keyed;
    std::vector<char> keep;
    // The k nearest of the last k-nearest query (before any cap), which bound the
    // next query's search: targets come in runs of nearby points.
    std::vector<std::size_t> last_knn;
    std::uint64_t last_search = 0;  // the NeighborSearch that made last_knn
};

class NeighborSearch {
public:
    // Keeps references to data_locs, neighborhood and dhids: they must outlive the
    // object. Throws std::invalid_argument when the neighbourhood does not hold one
    // point per data location, or when dhids is neither empty nor one id per location;
    // a refusal starts with `what`, the name of the call made, when one is given.
    NeighborSearch(const points& data_locs, const Neighborhood& neighborhood, int max_neighbors,
                   double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                   int max_neis_by_dhid, const std::string& what = std::string());

    // The admissible indices around t, in search order; the reference points into buf.
    const std::vector<std::size_t>& operator()(const point& t, NeiBuffer& buf) const;

    bool knn() const { return max_neighbors_ >= 1; }
    // Whether a search may return every datum: the k nearest with k at least their
    // count and no cap.
    bool may_take_every_datum() const;

private:
    const points* data_locs_;
    const Neighborhood* neighborhood_;
    const std::vector<int>* dhids_;
    int max_neighbors_;
    double max_radius_;
    int max_neighbors_octant_;
    int max_neis_by_dhid_;
    std::uint64_t id_;  // unique to this object, so a buffer's last_knn is used by its maker only
};

// In-place forms of the two caps over a candidate list (order kept).
void cap_by_octant(std::vector<std::size_t>& neis, const points& data_locs, const point& target, int cap);
void cap_by_dhid(std::vector<std::size_t>& neis, const std::vector<int>& dhids, int cap, NeiBuffer& buf);

std::vector<std::uint64_t> filter_neis_by_octant(const std::vector<std::uint64_t>& neis, const points& data_locs,
                                                 const point& target, int cap);
// data_locs and target are not read; they keep the argument order of the octant cap.
std::vector<std::uint64_t> filter_neis_by_dhid(const std::vector<std::uint64_t>& neis, const points& data_locs,
                                               const point& target, const std::vector<int>& dhids, int cap);

// max_neighbors >= 1: the k nearest (max_radius ignored); otherwise every point
// strictly within max_radius. A cap <= 0, or an empty dhids, means no cap. The
// getter refers to data_locs, neighborhood and dhids, which must outlive it; it may
// be called from many threads at once.
NeiGetter create_nei_getter(const points& data_locs, const Neighborhood& neighborhood, int max_neighbors,
                            double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                            int max_neis_by_dhid);

}  // namespace geovex
