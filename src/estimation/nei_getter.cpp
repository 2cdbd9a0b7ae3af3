/*
 * Turns a target location into the list of data indices an estimator may use there. A query runs
 * one neighbourhood search, either the k nearest or a radius search, and then thins the index list
 * in place, first by octant and then by drill hole. The caller's buffer carries the scratch arrays
 * and the last k-nearest result from one query to the next, so consecutive targets can start from
 * a bounded search. The filter functions apply the same caps to a copy of a caller's list after
 * checking its indices.
 */
#include "estimation/nei_getter.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

namespace geovex {

namespace {
// Ids start at 1, so a new buffer, whose last_search is 0, matches no search. Relaxed order is
// enough because only uniqueness matters.
std::uint64_t next_search_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

NeighborSearch::NeighborSearch(const points& data_locs, const Neighborhood& neighborhood, int max_neighbors,
                               double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                               int max_neis_by_dhid, const std::string& what)
    : data_locs_(&data_locs),
      neighborhood_(&neighborhood),
      dhids_(&dhids),
      max_neighbors_(max_neighbors),
      max_radius_(max_radius),
      max_neighbors_octant_(max_neighbors_octant),
      max_neis_by_dhid_(max_neis_by_dhid),
      id_(next_search_id()) {
    // Indices from the search address data_locs and dhids: a mismatch would read
    // past their ends.
    const std::string prefix = what.empty() ? std::string() : what + ": ";
    if (neighborhood.size() != data_locs.size())
        throw std::invalid_argument(prefix + "neighborhood must be built over the data locations (" +
                                    std::to_string(neighborhood.size()) + " points for " +
                                    std::to_string(data_locs.size()) + " locations)");
    if (!dhids.empty() && dhids.size() != data_locs.size())
        throw std::invalid_argument(prefix + "dhids must hold one id per data location (" + std::to_string(dhids.size()) +
                                    " ids for " + std::to_string(data_locs.size()) + " locations)");
}

// The returned list lives in buf and is overwritten by the next query made with it.
const std::vector<std::size_t>& NeighborSearch::operator()(const point& t, NeiBuffer& buf) const {
    if (max_neighbors_ >= 1) {
        const std::size_t k = std::min(static_cast<std::size_t>(max_neighbors_), neighborhood_->size());
        // Every point of the last result is a candidate here: the k-th nearest lies
        // no farther than the farthest of them. The enlargement covers rounding.
        double bound2 = std::numeric_limits<double>::infinity();
        // A list of k distinct points gathered by this same search is needed: with fewer, the
        // farthest of them would not bound the k-th nearest.
        if (buf.last_search == id_ && buf.last_knn.size() == k && k > 0) {
            const points& stored = neighborhood_->search_points();
            // Distances are taken in the search's own space, as the bound is compared there; the
            // octant cap below works on the original coordinates.
            const point q = neighborhood_->to_search_space(t);
            double worst = 0.0;
            for (std::size_t i : buf.last_knn) {
                const point& p = stored[i];
                const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
                const double d2 = dx * dx + dy * dy + dz * dz;
                worst = d2 > worst ? d2 : worst;
            }
            // With a worst squared distance of 4 the bound is 4.000000004; the added minimum keeps
            // it above zero when every stored point coincides with the target.
            bound2 = worst * (1.0 + 1e-9) + std::numeric_limits<double>::min();
        }
        neighborhood_->knn_search_within(t, k, bound2, buf.search);
        // Short of k only when the bound failed (a query that is not finite, say):
        // then the plain search decides.
        if (buf.search.indices.size() < k && bound2 < std::numeric_limits<double>::infinity())
            neighborhood_->knn_search(t, k, buf.search);
        // Saved before the caps, which shrink this same vector and would leave fewer than k
        // entries.
        buf.last_search = id_;
        if (buf.search.indices.size() == k)
            buf.last_knn.assign(buf.search.indices.begin(), buf.search.indices.end());
        else
            buf.last_knn.clear();
    } else
        neighborhood_->radius_search(t, max_radius_, buf.search);
    std::vector<std::size_t>& neis = buf.search.indices;
    // Octants go first, so a candidate dropped here does not use up its drill hole's allowance.
    if (max_neighbors_octant_ > 0) cap_by_octant(neis, *data_locs_, t, max_neighbors_octant_);
    if (max_neis_by_dhid_ > 0 && !dhids_->empty()) cap_by_dhid(neis, *dhids_, max_neis_by_dhid_, buf);
    return neis;
}

// A cap counts even if it is too large to drop anything, and a radius search answers false however
// wide it is.
bool NeighborSearch::may_take_every_datum() const {
    return max_neighbors_ >= 1 && static_cast<std::size_t>(max_neighbors_) >= neighborhood_->size() &&
           max_neighbors_octant_ <= 0 && (max_neis_by_dhid_ <= 0 || dhids_->empty());
}

void cap_by_octant(std::vector<std::size_t>& neis, const points& data_locs, const point& target, int cap) {
    if (cap <= 0) return;
    int count[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t out = 0;
    for (std::size_t i = 0; i < neis.size(); ++i) {
        int& c = count[octant_code(data_locs[neis[i]], target)];
        if (c >= cap) continue;
        ++c;
        // out never passes i, so no unread entry is overwritten. With cap 1, octants 0, 0, 3 keep
        // the first and third candidates.
        neis[out++] = neis[i];
    }
    neis.resize(out);
}

void cap_by_dhid(std::vector<std::size_t>& neis, const std::vector<int>& dhids, int cap, NeiBuffer& buf) {
    if (cap <= 0 || dhids.empty()) return;
    const std::size_t n = neis.size();
    // Keeping the first `cap` of each id in list order is keeping, per id, the
    // `cap` smallest positions: group by (id, position) and mark.
    auto& keyed = buf.keyed;
    keyed.resize(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {dhids[neis[i]], static_cast<std::uint32_t>(i)};
    std::sort(keyed.begin(), keyed.end());
    auto& keep = buf.keep;
    keep.assign(n, 0);
    int run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // run is the rank within one id. For ids 5, 5, 1, 5 and cap 2, the sorted positions are 2,
        // 0, 1, 3 with runs 0, 0, 1, 2, so position 3 is dropped.
        run = (i > 0 && keyed[i].first == keyed[i - 1].first) ? run + 1 : 0;
        if (run < cap) keep[keyed[i].second] = 1;
    }
    std::size_t out = 0;
    // Walking by position restores the search order that the sort broke up.
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) neis[out++] = neis[i];
    neis.resize(out);
}

std::vector<std::uint64_t> filter_neis_by_octant(const std::vector<std::uint64_t>& neis, const points& data_locs,
                                                 const point& target, int cap) {
    std::vector<std::uint64_t> out(neis);
    // cap_by_octant indexes data_locs unchecked, so a bad index must be caught first.
    for (std::size_t i : out)
        if (i >= data_locs.size()) throw std::out_of_range("neighbour index out of range");
    cap_by_octant(out, data_locs, target, cap);
    return out;
}

std::vector<std::uint64_t> filter_neis_by_dhid(const std::vector<std::uint64_t>& neis, const points&, const point&,
                                               const std::vector<int>& dhids, int cap) {
    std::vector<std::uint64_t> out(neis);
    // Without a cap the list comes back as given, its indices unchecked.
    if (cap <= 0 || dhids.empty()) return out;
    for (std::size_t i : out)
        if (i >= dhids.size()) throw std::out_of_range("neighbour index out of range");
    NeiBuffer buf;
    cap_by_dhid(out, dhids, cap, buf);
    return out;
}

NeiGetter create_nei_getter(const points& data_locs, const Neighborhood& neighborhood, int max_neighbors,
                            double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                            int max_neis_by_dhid) {
    NeighborSearch search(data_locs, neighborhood, max_neighbors, max_radius, max_neighbors_octant, dhids,
                          max_neis_by_dhid);
    // The buffer is shared by all getters on a thread, and the search id keeps one from using
    // another's last_knn. Copies of a getter share the id, which is sound because they search the
    // same data with the same settings. The result is copied out since the next call reuses the
    // buffer.
    return [search](const point& t) {
        thread_local NeiBuffer buf;
        return std::vector<std::uint64_t>(search(t, buf));
    };
}

}  // namespace geovex
