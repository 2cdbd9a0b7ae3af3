/*
 * Measures distances along chains of dense points and groups locations that stay clear of a
 * surface. For distances, a location is replaced by its nearest dense point, dense points within
 * eps of each other are linked, and Dijkstra's algorithm runs over those links. A single query
 * finds links on demand through GeodesicState and shortest_paths, while the full matrix stores all
 * links once, renumbered for locality, and runs one RowSearch per row. Both rely on
 * check_dense_set, because the indices a neighbourhood search returns are used directly on the
 * dense set.
 */
#include "fitting/geodesics.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// Whether some point of nei lies strictly within eps of p: the nearest point's squared
// distance against eps², the same test a radius search makes, without listing them.
bool has_point_within(const Neighborhood& nei, const point& p, double eps, SearchBuffer& buf) {
    nei.knn_search(p, 1, buf);
    // The comparison is strict, so a point at exactly eps does not count; a search that finds
    // nothing gives false.
    return !buf.dist2.empty() && buf.dist2[0] < eps * eps;
}

// Indices of the neighbourhood are taken as indices into the dense set, so the two
// must hold the same points in the same order.
void check_dense_set(const Neighborhood& dense_nei, const points& dense_set, const char* what) {
    if (dense_set.empty()) throw std::invalid_argument(std::string(what) + ": the dense set holds no point");
    // The sizes are compared first because the loop indexes the stored points with positions of
    // dense_set; a mismatch keeps it from starting.
    bool same = dense_nei.size() == dense_set.size();
    const points& stored = dense_nei.search_points();
    for (std::size_t i = 0; same && i < dense_set.size(); ++i) {
        const point q = dense_nei.to_search_space(dense_set[i]);
        // Both sides went through the same transform, so exact equality is the right test. NaN
        // differs from itself, so a coordinate that is NaN on both sides is accepted separately.
        same = (q.array() == stored[i].array() || (q.array().isNaN() && stored[i].array().isNaN())).all();
    }
    if (!same) throw std::invalid_argument(std::string(what) + ": dense_nei was not built over dense_set");
}

// Nearest dense point of a location; non-finite locations have none.
int snap(const Neighborhood& dense_nei, const point& p, SearchBuffer& buf, const char* what) {
    dense_nei.knn_search(p, 1, buf);
    if (buf.indices.empty())
        throw std::invalid_argument(std::string(what) + ": a location has no nearest dense point (not finite?)");
    return static_cast<int>(buf.indices[0]);
}

// Per-search state, reused across the rows a thread computes.
struct GeodesicState {
    std::vector<double> dist;
    // The previous point on the best path found so far, or -1 for the source and for points not
    // reached. Following it from a reached point ends at the source.
    std::vector<std::int32_t> prev;
    std::vector<char> settled;
    std::vector<std::pair<double, int>> heap;  // max-heap on (-distance, index)
};

// Shortest paths from source over links of length below eps; stops once target is
// settled (target < 0: never). links(u, f) calls f(v, length) for every link of u.
template <class Links>
void shortest_paths(int source, int target, std::size_t M, const Links& links, GeodesicState& s) {
    // 1e30 stands for not reached, and callers test against the same value.
    s.dist.assign(M, 1e30);
    s.prev.assign(M, -1);
    s.settled.assign(M, 0);
    s.heap.clear();
    s.dist[source] = 0.0;
    s.heap.push_back({0.0, source});
    while (!s.heap.empty()) {
        interruption_point();
        std::pop_heap(s.heap.begin(), s.heap.end());
        const int u = s.heap.back().second;
        s.heap.pop_back();
        // An improved point is pushed again instead of being moved within the heap, so older and
        // longer entries surface later and are dropped here.
        if (s.settled[u]) continue;
        s.settled[u] = 1;
        // Link lengths are not negative, so a settled distance is final. Stopping here leaves
        // other points with provisional distances or 1e30.
        if (u == target) break;
        const double du = s.dist[u];
        links(u, [&](int v, double length) {
            const double candidate = length + du;
            if (s.dist[v] > candidate) {
                s.dist[v] = candidate;
                s.prev[v] = u;
                s.heap.push_back({-candidate, v});
                std::push_heap(s.heap.begin(), s.heap.end());
            }
        });
    }
}

}  // namespace

std::vector<int> flood_fill_using_ball(const points& locs, int k_neis, const Neighborhood& surface_nei, double eps) {
    // The count is cast to an unsigned type for the search below, where a negative value would
    // become huge.
    if (k_neis < 0) throw std::invalid_argument("flood_fill_using_ball: k_neis must not be negative");
    const std::size_t n = locs.size();
    std::vector<int> labels(n, -1);
    if (n == 0) return labels;
    const Neighborhood nei(locs);
    SearchBuffer buf;
    // Whether a location is free never changes, so it is tested once.
    std::vector<char> is_free(n);
    // A location is free when no surface point lies strictly within eps of it. Blocked locations
    // keep the label -1 and are not passed through.
    for (std::size_t i = 0; i < n; ++i) is_free[i] = !has_point_within(surface_nei, locs[i], eps, buf);
    std::vector<char> visited(n, 0);
    std::deque<std::size_t> queue;
    int counter = 0;
    for (std::size_t i = 0; i < n; ++i) {
        interruption_point();
        if (labels[i] != -1) continue;
        visited[i] = 1;
        queue.push_back(i);
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            // Only the starting location of a group can be blocked here, since neighbours are
            // tested before they are queued.
            if (!is_free[q]) continue;
            labels[q] = counter;
            // The neighbourhood is built over locs itself, so a location normally takes up one of
            // its own k_neis results.
            nei.knn_search(locs[q], static_cast<std::size_t>(k_neis), buf);
            for (std::size_t m : buf.indices) {
                // Being among the nearest neighbours is not mutual, so a location can reach one
                // that an earlier group already owns. Groups are not merged in that case, and the
                // grouping can depend on the order of locs.
                if (visited[m] || !is_free[m]) continue;
                visited[m] = 1;
                labels[m] = counter;
                queue.push_back(m);
            }
        }
        // The counter also advances after a blocked start, so labels are distinct but can have
        // gaps: if location 0 is blocked and location 1 is free, location 1 gets label 1.
        ++counter;
    }
    return labels;
}

points create_random_dense_set(const points& pts, const Neighborhood& nei, double eps, int max_pts, int seed) {
    point lo(1e20, 1e20, 1e20), hi(-1e20, -1e20, -1e20);
    for (const point& p : pts) {
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
    }
    points out;
    engine eng = make_engine(seed);
    SearchBuffer buf;
    // How many draws are kept is known only at the end: the list is checked as it grows.
    const auto describe = [&] {
        return "create_random_dense_set: max_pts = " + std::to_string(max_pts) + " (more than " +
               std::to_string(out.size()) + " points kept)";
    };
    // max_pts limits the number of draws, not the number of points kept, so the result is usually
    // smaller.
    for (int n = 0; n < max_pts; ++n) {
        interruption_point();
        // The z, y, x order is part of what a seed reproduces; reordering these draws would give
        // other points. Each weight interpolates along its side of the bounding box, so 0.25
        // between 10 and 30 gives 15.
        const double wz = uniform01(eng), wy = uniform01(eng), wx = uniform01(eng);
        const point c(lo.x() + wx * (hi.x() - lo.x()), lo.y() + wy * (hi.y() - lo.y()), lo.z() + wz * (hi.z() - lo.z()));
        if (has_point_within(nei, c, eps, buf)) append_checked(out, c, describe);
    }
    return out;
}

std::tuple<points, double, std::vector<double>> compute_geodesics(const points& locs, int start, int end,
                                                                  const Neighborhood& dense_nei, double eps,
                                                                  const points& dense_set) {
    const char* what = "compute_geodesics";
    const int n = static_cast<int>(locs.size());
    // With no locations n is 0, so any start is refused here before locs is indexed.
    if (start < 0 || start >= n) throw std::out_of_range("compute_geodesics: start outside the locations");
    if (end >= n) throw std::out_of_range("compute_geodesics: end outside the locations");
    check_dense_set(dense_nei, dense_set, what);
    SearchBuffer buf;
    const int source = snap(dense_nei, locs[start], buf, what);
    // A negative end asks for the distances to all dense points, with no early stop and no path.
    const int target = end < 0 ? -1 : snap(dense_nei, locs[end], buf, what);

    GeodesicState s;
    // The buffer used for snapping is free again by now. The relax callback must not search with
    // it, because the loop is still reading its indices.
    auto links = [&](int u, const auto& relax) {
        dense_nei.radius_search(dense_set[u], eps, buf);
        for (std::size_t v : buf.indices) relax(static_cast<int>(v), (dense_set[u] - dense_set[v]).norm());
    };
    shortest_paths(source, target, dense_set.size(), links, s);

    if (target < 0) return {points{}, 1e30, std::move(s.dist)};
    if (s.dist[target] < 1e30) {
        points path;
        // The path runs between the snapped dense points, so the gaps from the two locations to
        // them are not part of the path or its length. If both snap to the same point, the path
        // holds that one point and the length is 0.
        for (int v = target; v != -1; v = s.prev[v]) path.push_back(dense_set[v]);
        std::reverse(path.begin(), path.end());
        const double total = s.dist[target];
        return {std::move(path), total, std::move(s.dist)};
    }
    const double total = s.dist[target];
    return {points{}, total, std::move(s.dist)};
}

namespace {

// Dense points renumbered along a Morton curve of their grid cells, so that the
// points a search touches one after another lie close together in memory.
std::vector<int> locality_order(const points& pts) {
    point lo = point::Constant(1e300), hi = point::Constant(-1e300);
    for (const point& p : pts)
        if (p.allFinite()) {
            lo = lo.cwiseMin(p);
            hi = hi.cwiseMax(p);
        }
    // The floor keeps a flat axis from dividing by zero: its points then get a fraction of 0.
    const point span = (hi - lo).cwiseMax(point::Constant(1e-300));
    // Two zero bits are opened after each bit so that three coordinates can be interleaved; 3,
    // binary 11, becomes binary 1001, which is 9.
    auto spread = [](std::uint64_t v) {  // 21 bits -> every third bit
        v &= 0x1fffff;
        v = (v | v << 32) & 0x1f00000000ffffULL;
        v = (v | v << 16) & 0x1f0000ff0000ffULL;
        v = (v | v << 8) & 0x100f00f00f00f00fULL;
        v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
        v = (v | v << 2) & 0x1249249249249249ULL;
        return v;
    };
    std::vector<std::pair<std::uint64_t, int>> keyed(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        std::uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            const double f = (pts[i][k] - lo[k]) / span[k];
            // The fraction is scaled to the 21 bits that spread accepts, so 0.5 gives cell
            // 1048575. Non-finite fractions go to cell 0, since converting them to an integer
            // would be undefined.
            const double c = std::isfinite(f) ? std::min(std::max(f, 0.0), 1.0) * 2097151.0 : 0.0;
            // Axis k takes bits k, k + 3, k + 6 and so on, so cell (1, 1, 0) gets code 3.
            code |= spread(static_cast<std::uint64_t>(c)) << k;
        }
        keyed[i] = {code, static_cast<int>(i)};
    }
    // Equal codes fall back to the original index, which makes the order deterministic.
    std::sort(keyed.begin(), keyed.end());
    std::vector<int> order(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) order[i] = keyed[i].second;
    return order;
}

// The search of one row over the renumbered points. Nodes leave in the order of the
// single search (smallest distance first, the larger original index first among
// equal distances); an indexed 4-ary heap with decrease-key replaces the queue of
// superseded entries, which the single search skips anyway.
class RowSearch {
public:
    // Read by the caller after run, in the renumbered order; the next run overwrites it.
    std::vector<double> dist;

    void run(int source, const std::vector<int>& original, const std::vector<std::size_t>& offset,
             const std::vector<int>& link_to, const std::vector<double>& link_length) {
        const std::size_t M = original.size();
        dist.assign(M, 1e30);
        where_.assign(M, absent);
        heap_.clear();
        original_ = original.data();
        dist[source] = 0.0;
        insert(source);
        while (!heap_.empty()) {
            interruption_point();
            const int u = pop();
            const double du = dist[u];
            // The links of u occupy the half-open range offset[u] to offset[u + 1] in both link
            // arrays.
            for (std::size_t o = offset[u]; o < offset[u + 1]; ++o) {
                const int v = link_to[o];
                const double candidate = link_length[o] + du;
                if (dist[v] > candidate) {
                    // The distance must be updated before the heap is touched, because before()
                    // compares through dist. It only decreases, so moving the node up is enough.
                    dist[v] = candidate;
                    if (where_[v] == absent)
                        insert(v);
                    else if (where_[v] >= 0)
                        sift_up(where_[v]);
                }
            }
        }
    }

private:
    static constexpr int absent = -1;
    static constexpr int settled = -2;
    std::vector<int> heap_;
    // Position of each node in heap_, or one of the two negative markers. Decrease-key depends on
    // it, so heap moves go through place, which updates both arrays.
    std::vector<int> where_;
    const int* original_ = nullptr;

    // Ties use the original index because renumbering would otherwise change the order in which
    // equal distances leave.
    bool before(int a, int b) const {
        return dist[a] < dist[b] || (dist[a] == dist[b] && original_[a] > original_[b]);
    }
    void place(int node, std::size_t i) {
        heap_[i] = node;
        where_[node] = static_cast<int>(i);
    }
    void insert(int node) {
        heap_.push_back(node);
        sift_up(heap_.size() - 1);
    }
    void sift_up(std::size_t i) {
        const int node = heap_[i];
        while (i > 0) {
            // The children of slot i are slots 4i + 1 to 4i + 4, so slots 5 to 8 all have parent
            // 1.
            const std::size_t parent = (i - 1) / 4;
            if (!before(node, heap_[parent])) break;
            place(heap_[parent], i);
            i = parent;
        }
        place(node, i);
    }
    int pop() {
        const int top = heap_[0];
        where_[top] = settled;
        const int last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();
        // When the popped node was the only one, last is that same node and must not be put back.
        // Otherwise last fills the hole at the root and sinks while its best child should leave
        // first.
        if (n > 0) {
            std::size_t i = 0;
            for (;;) {
                const std::size_t first = 4 * i + 1;
                if (first >= n) break;
                std::size_t best = first;
                const std::size_t end = std::min(first + 4, n);
                for (std::size_t c = first + 1; c < end; ++c)
                    if (before(heap_[c], heap_[best])) best = c;
                if (!before(heap_[best], last)) break;
                place(heap_[best], i);
                i = best;
            }
            place(last, i);
        }
        return top;
    }
};

}  // namespace

std::vector<std::vector<double>> compute_geodesic_based_distance_matrix(const points& locs,
                                                                        const Neighborhood& dense_nei, double eps,
                                                                        const points& dense_set, int n_threads) {
    const char* what = "compute_geodesic_based_distance_matrix";
    const std::size_t N = locs.size();
    if (N == 0) return {};
    check_dense_set(dense_nei, dense_set, what);
    check_fits_in_memory(double(N) * N * sizeof(double), what);
    const std::size_t M = dense_set.size();
    const int threads = check_n_threads(n_threads);

    // Every row runs the same search over the same links, so the links of each dense
    // point (its radius search and the link lengths) are found once and shared.
    const std::vector<int> original = locality_order(dense_set);
    // The inverse of original: original maps new numbers to dense set indices, renumbered maps
    // back.
    std::vector<int> renumbered(M);
    for (std::size_t a = 0; a < M; ++a) renumbered[original[a]] = static_cast<int>(a);
    std::vector<std::size_t> offset(M + 1, 0);
    parallel_for(static_cast<std::int64_t>(M), threads, [&](std::int64_t a) {
        thread_local SearchBuffer b;
        dense_nei.radius_search(dense_set[original[a]], eps, b);
        // Each count is stored one slot ahead, so the running sum below turns it into start
        // offsets: counts 2, 0, 3 become 0, 2, 2, 5.
        offset[a + 1] = b.indices.size();
    });
    for (std::size_t a = 0; a < M; ++a) offset[a + 1] += offset[a];
    check_fits_in_memory(double(offset[M]) * (sizeof(int) + sizeof(double)), what);
    std::vector<int> link_to(offset[M]);
    std::vector<double> link_length(offset[M]);
    // The second pass must repeat the same search as the counting pass, since each point writes
    // exactly into the range reserved for it. These ranges do not overlap, so threads need no
    // locking.
    parallel_for(static_cast<std::int64_t>(M), threads, [&](std::int64_t a) {
        thread_local SearchBuffer b;
        const point& pu = dense_set[original[a]];
        dense_nei.radius_search(pu, eps, b);
        std::size_t o = offset[a];
        for (std::size_t v : b.indices) {
            link_to[o] = renumbered[v];
            link_length[o] = (pu - dense_set[v]).norm();
            ++o;
        }
    });

    // Each location's nearest dense point, searched once for its row and its column.
    std::vector<int> nearest(N);
    parallel_for(static_cast<std::int64_t>(N), threads, [&](std::int64_t j) {
        thread_local SearchBuffer b;
        nearest[j] = renumbered[snap(dense_nei, locs[j], b, what)];
    });

    std::vector<std::vector<double>> result(N);
    // One search state per thread, reused between rows to avoid reallocating. The thread number is
    // used as the index, so it has to stay below threads.
    std::vector<RowSearch> searches(threads);
    parallel_for(static_cast<std::int64_t>(N), threads, [&](std::int64_t i) {
        RowSearch& s = searches[omp_get_thread_num()];
        s.run(nearest[i], original, offset, link_to, link_length);
        std::vector<double>& row = result[i];
        row.resize(N);
        // Locations sharing a nearest dense point get distance 0, and unreachable ones 1e30. Each
        // row is a search of its own, so [i][j] and [j][i] can differ by rounding.
        for (std::size_t j = 0; j < N; ++j) row[j] = s.dist[nearest[j]];
    });
    return result;
}

}  // namespace geovex
