/*
 * Groups points that lie along common lines, measures how well the groups line up, and joins those
 * that do. find_clusters gives each point a label, compute_angular_distance_between_clusters turns
 * labels into a table of angles in degrees, and merge_clusters uses that table to relabel. All
 * three search for neighbours through a Neighborhood built from an Ellipsoid, and judge alignment
 * by angles. The table passed to merge_clusters must use the same labels as its clusters argument.
 */
#include "spatial/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "module/threads.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace {

const double pi = std::acos(-1.0);

// The callers index clusters by location, so a length mismatch has to be stopped before their
// loops.
void check_labels(const points& locs, const std::vector<int>& clusters, const char* what) {
    if (clusters.size() != locs.size())
        throw std::invalid_argument(std::string(what) + ": clusters must hold one label per location (" +
                                    std::to_string(locs.size()) + "), got " + std::to_string(clusters.size()));
}

}  // namespace

// The absolute value of the dot product does the folding: directions 170 degrees apart give 10, so
// it does not matter on which side of C the points lie.
double compute_angular_distance(const point& A, const point& B, const point& C) {
    const point a = A - C, b = B - C;
    const double na = a.norm(), nb = b.norm();
    if (na < 1e-15 || nb < 1e-15) return pi / 2;
    // Rounding can push the ratio of (anti)parallel vectors just past 1.
    const double c = std::min(1.0, std::max(-1.0, std::abs(a.dot(b)) / (na * nb)));
    return std::acos(c);
}

// Works in three passes: neighbour lists, then alignment counts with links between points, then a
// breadth-first walk over the links. angular_tol is in degrees and its sign is ignored.
std::vector<int> find_clusters(const points& locs, const Ellipsoid& anisotropy, double r_tol, double angular_tol,
                               double support_threshold, int min_support_size, int n_threads) {
    const double tol = std::abs(angular_tol * pi / 180.0);
    const std::size_t n = locs.size();
    const Neighborhood nb(locs, anisotropy);

    std::vector<std::vector<std::size_t>> N(n);
    // Each iteration writes only its own N[i], so the threads need no lock; the same holds for the
    // counters below.
    parallel_for(static_cast<std::int64_t>(n), n_threads,
                 [&](std::int64_t i) { N[i] = nb.find_neighbors(locs[i], r_tol); });

    // Per point i: counters for the whole point and, per neighbour position in N[i],
    // for each pair (i, N[i][pos]); links hold positions in N[i].
    std::vector<int> support(n, 0), total(n, 0);
    std::vector<std::vector<int>> pair_support(n), pair_total(n), link(n);
    parallel_for(static_cast<std::int64_t>(n), n_threads, [&](std::int64_t i) {
        const auto& Ni = N[i];
        auto& ps = pair_support[i];
        auto& pt = pair_total[i];
        ps.assign(Ni.size(), 0);
        pt.assign(Ni.size(), 0);
        for (std::size_t pos = 0; pos < Ni.size(); ++pos) {
            const std::size_t idx = Ni[pos];
            auto count = [&](double v) {
                if (v < tol) {
                    ++support[i];
                    ++ps[pos];
                }
                ++total[i];
                ++pt[pos];
            };
            double u = 1e30;
            // The angle is taken at the third point o, between its lines to i and idx. If o is one
            // of those two, the angle is pi/2 and adds to the totals, lowering the support share
            // for any tolerance below 90 degrees.
            for (std::size_t o : N[idx]) {
                const double v = compute_angular_distance(locs[i], locs[idx], locs[o]);
                count(v);
                u = std::min(u, v);
            }
            double a = 1e30;
            for (std::size_t w : Ni) {
                const double x = compute_angular_distance(locs[i], locs[idx], locs[w]);
                count(x);
                a = std::min(a, x);
            }
            // Taking the larger minimum demands an aligned point around both ends. With a = 0.05,
            // u = 0.02 and a 2 degree tolerance (0.035), best is 0.05 and no link is made. If idx
            // has no neighbours, u stays at 1e30 and a decides alone.
            const double best = a > 1e20 ? u : (u > 1e20 ? a : std::max(a, u));
            // A point found in both neighbour lists counts twice towards min_support_size.
            if (best < tol && ps[pos] >= min_support_size) link[i].push_back(static_cast<int>(pos));
        }
    });

    std::vector<int> label(n, -1);
    int next = 0;
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < n; ++i) {
        if (label[i] != -1) continue;
        // This test applies to seeds only: a point with a low share can still join a cluster
        // through a link from another point.
        if (double(support[i]) / double(total[i]) < support_threshold) continue;
        label[i] = next;
        queue.push_back(i);
        while (!queue.empty()) {
            const std::size_t V = queue.front();
            queue.pop_front();
            for (int pos : link[V]) {
                const std::size_t W = N[V][pos];
                if (double(pair_support[V][pos]) / double(pair_total[V][pos]) > support_threshold &&
                    label[W] == -1) {
                    // Labelling before queueing ensures that a point enters the queue only once.
                    label[W] = next;
                    queue.push_back(W);
                }
            }
        }
        ++next;
    }
    return label;
}

// For each ordered pair of clusters, finds the smallest angle formed by a point of each and a
// third point from either one. Points with negative labels are left out.
cluster_table compute_angular_distance_between_clusters(const Ellipsoid& anisotropy, const points& locs,
                                                        const std::vector<int>& clusters, double r_tol) {
    check_labels(locs, clusters, "compute_angular_distance_between_clusters");
    std::map<int, points> members;
    for (std::size_t i = 0; i < locs.size(); ++i)
        if (clusters[i] >= 0) members[clusters[i]].push_back(locs[i]);
    std::map<int, Neighborhood> nbs;
    for (const auto& [label, pts] : members) nbs.emplace(label, Neighborhood(pts, anisotropy));

    // The searches around a point of P depend only on that point and the searched
    // cluster, not on g: each is made once, when first needed, and reused.
    using lists = std::vector<std::vector<std::size_t>>;
    auto cached = [r_tol](lists& cache, std::vector<char>& done, const Neighborhood& nb, const point& p,
                          std::size_t l) -> const std::vector<std::size_t>& {
        if (!done[l]) {
            cache[l] = nb.find_neighbors(p, r_tol);
            done[l] = 1;
        }
        return cache[l];
    };

    cluster_table table;
    for (const auto& [P, Ppts] : members) {
        const Neighborhood& NP = nbs.at(P);
        // Searches within P serve every F, so this cache outlives the inner loop; in_F belongs to
        // one F and is rebuilt.
        lists in_P(Ppts.size());
        std::vector<char> in_P_done(Ppts.size(), 0);
        for (const auto& [F, Fpts] : members) {
            const Neighborhood& NF = nbs.at(F);
            lists in_F(Ppts.size());
            std::vector<char> in_F_done(Ppts.size(), 0);
            double h = 1e30;
            for (const point& g : Fpts) {
                const auto L = NP.find_neighbors(g, r_tol);
                for (std::size_t l : L)
                    for (std::size_t q : cached(in_F, in_F_done, NF, Ppts[l], l))
                        h = std::min(h, compute_angular_distance(Ppts[l], g, Fpts[q]));
                for (std::size_t l : L)
                    for (std::size_t q : cached(in_P, in_P_done, NP, Ppts[l], l))
                        h = std::min(h, compute_angular_distance(Ppts[l], g, Ppts[q]));
            }
            // Pairs with no points in range keep h at 1e30 and get no entry, as do those with no
            // angle below 90 degrees. An angle of 0.1 is stored as about 5.73.
            if (h < pi / 2) table[P][F] = h * 180.0 / pi;
        }
    }

    // The row labels are copied first because the loop below inserts into the table.
    std::vector<int> rows;
    for (const auto& kv : table) rows.push_back(kv.first);
    for (int f : rows)
        for (int g : rows) {
            auto& row_f = table[f];
            auto it = row_f.find(g);
            if (it == row_f.end()) continue;
            double& gf = table[g][f];  // created as 0 when missing
            // Makes both directions agree on the worse angle: 5 and 8 both become 8, and a
            // one-sided 5 is copied across because the created 0 loses.
            const double v = std::max(gf, it->second);
            it->second = v;
            gf = v;
        }
    return table;
}

// Walks outwards from each cluster that is still its own representative, absorbing clusters
// reached within r_tol. angular_tol is in degrees and compared directly with the entries of D.
std::vector<int> merge_clusters(const cluster_table& D, const points& locs, const std::vector<int>& clusters,
                                const std::vector<int>& ignored_ids, double angular_tol, double r_tol,
                                const Ellipsoid& ani) {
    check_labels(locs, clusters, "merge_clusters");
    std::map<int, int> rep;
    // The label -1 maps to itself and is never reassigned, so unclustered points stay at -1.
    for (int c : clusters) rep[c] = c;
    const std::set<int> ignored(ignored_ids.begin(), ignored_ids.end());
    const Neighborhood nb(locs, ani);

    for (std::size_t i = 0; i < locs.size(); ++i) {
        const int h = clusters[i];
        if (h == -1 || ignored.count(h) || rep[h] != h) continue;
        const int u = h;
        std::set<std::size_t> visited{i};
        std::deque<std::size_t> queue{i};
        while (!queue.empty()) {
            const std::size_t v = queue.front();
            queue.pop_front();
            for (std::size_t idx : nb.find_neighbors(locs[v], r_tol)) {
                if (visited.count(idx)) continue;
                const int O = clusters[idx];
                if (O == -1 || ignored.count(O)) continue;
                // The row is that of the starting cluster u, even when v belongs to an absorbed
                // one, so each absorbed cluster must align with u itself. A cluster without a row
                // throws as soon as its walk meets an unvisited neighbour that is labelled and not
                // ignored; listing such a cluster in ignored_ids avoids that.
                const auto row = D.find(u);
                if (row == D.end()) throw std::out_of_range("invalid map<K, T> key");
                const auto e = row->second.find(O);
                if (e != row->second.end() && e->second < angular_tol) {
                    visited.insert(idx);
                    rep[O] = u;
                    queue.push_back(idx);
                }
            }
        }
    }

    std::vector<int> labels(clusters.size(), -1);
    for (std::size_t i = 0; i < clusters.size(); ++i) labels[i] = rep[clusters[i]];
    return labels;
}

}  // namespace geovex
