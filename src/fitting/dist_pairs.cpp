/*
 * Reduces a dense distance matrix to a list of index pairs, either the edges of a spanning forest
 * or randomly drawn partners. Both builders first pass the matrix through check_square, since they
 * read entry [a][b] as well as [b][a] with no further bounds checks, and both average the two into
 * one distance.
 */
#include "fitting/dist_pairs.hpp"

#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

void check_square(const dist_matrix& D, std::size_t n, const char* what) {
    if (D.size() < n)
        throw std::invalid_argument(std::string(what) + ": the distance matrix has " + std::to_string(D.size()) +
                                    " rows, expected at least " + std::to_string(n));
    for (std::size_t r = 0; r < n; ++r)
        if (D[r].size() < n)
            throw std::invalid_argument(std::string(what) + ": row " + std::to_string(r) +
                                        " of the distance matrix is shorter than " + std::to_string(n));
}

std::vector<dist_pair> create_minimum_spanning_tree(const dist_matrix& D) {
    const std::size_t N = D.size();
    check_square(D, N, "create_minimum_spanning_tree");
    const int n = static_cast<int>(N);
    // Averages of 1e20 or more, and NaN, never pass the key[k] > E test below, so such pairs count
    // as not linked.
    std::vector<double> key(N, 1e20);
    std::vector<std::int32_t> parent(N, -1);
    std::vector<char> in_tree(N, 0);
    // Max-heap on (priority, index), priority = -key: the smallest key leaves first,
    // the larger index first among equal keys.
    std::priority_queue<std::pair<double, int>> queue;
    // An object still outside the forest once the previous tree is exhausted starts a new tree,
    // keeping parent -1 and key 0.
    for (int r = 0; r < n; ++r) {
        if (in_tree[r]) continue;
        key[r] = 0.0;
        queue.push({0.0, r});
        while (!queue.empty()) {
            const int u = queue.top().second;
            queue.pop();
            // An outdated entry of an object already in the tree could lower no key.
            if (in_tree[u]) continue;
            in_tree[u] = 1;
            interruption_point();
            const std::vector<double>& row_u = D[u];
            for (int k = 0; k < n; ++k) {
                if (k == u || in_tree[k]) continue;
                const double E = (D[k][u] + row_u[k]) * 0.5;
                if (key[k] > E) {
                    key[k] = E;
                    parent[k] = u;
                    queue.push({-E, k});
                }
            }
        }
    }
    std::vector<dist_pair> out;
    if (N > 1) out.reserve(N - 1);
    // Object 0 is the root of the first tree and gets no entry, so entry j - 1 describes object j.
    for (int j = 1; j < n; ++j) out.push_back({parent[j], j, key[j]});
    return out;
}

std::vector<dist_pair> create_sparse_dist_matrix(const dist_matrix& D, int K_neighbors, int n_active, int seed) {
    const std::size_t N = D.size();
    check_square(D, N, "create_sparse_dist_matrix");
    std::vector<dist_pair> out;
    if (N == 0 || K_neighbors <= 0) return out;
    check_fits_in_memory(double(N) * K_neighbors * sizeof(dist_pair), "create_sparse_dist_matrix");
    engine eng = make_engine(seed);
    const std::uint64_t n64 = N;
    // A negative n_active wraps to a huge unsigned value here, and the test below then lets each
    // marked row through.
    const std::uint64_t active_limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(n_active));
    std::vector<char> marked(N, 0);
    for (std::size_t r = 0; r < N; ++r) {
        if (marked[r]) {
            // A row already drawn as a partner is sampled only by chance: with N = 100 and
            // n_active = 9, the q values 0 to 9 pass, 10 of 100. Unmarked rows skip this draw, so
            // changing the condition shifts the random sequence for later rows.
            const std::uint64_t q = static_cast<std::uint64_t>(eng()) % n64;
            if (!(q <= active_limit)) continue;
        }
        for (int k = 0; k < K_neighbors; ++k) {
            // Draws are independent, so a pair can repeat and e can equal r.
            const std::size_t e = static_cast<std::size_t>(static_cast<std::uint64_t>(eng()) % n64);
            out.push_back({static_cast<std::int32_t>(r), static_cast<std::int32_t>(e), (D[r][e] + D[e][r]) * 0.5});
            marked[e] = 1;
        }
    }
    return out;
}

}  // namespace geovex
