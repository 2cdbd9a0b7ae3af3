/*
 * Averages anisotropy ellipsoids, either a given list or the neighbours of each target point. An
 * ellipsoid is turned into a matrix whose rows are its axes scaled by their ranges, and the
 * matrices are merged one at a time into a running weighted mean, each first permuted and
 * sign-flipped to match that mean. The public functions all end in average_model;
 * ensemble_local_ellipsoids first finds neighbours and weights them by inverse cubed distance. Bad
 * input is refused with std::invalid_argument, whose text names the public call.
 */
#include "estimation/local_ellipsoids.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/nei_getter.hpp"
#include "estimation/target_loop.hpp"
#include "module/arg_checks.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace {

// The row permutation and signs of M nearest (Frobenius) to A; the first of equal
// candidates wins (permutations outer, signs inner, both in lexicographic order).
std::pair<matrix3, double> align_axes(const matrix3& A, const matrix3& M) {
    // The same ellipsoid can list its axes in another order or pointing the other way, so 6 orders
    // times 8 sign patterns give 48 candidates. Averaging without this step could cancel an axis
    // against its own opposite.
    static const std::array<std::array<int, 3>, 6> perms = {
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    matrix3 best = M;
    // When no candidate is nearer than 1e30, as with NaN entries, M comes back as it was with this
    // distance.
    double best_d = 1e30;
    for (const auto& p : perms) {
        for (int s = 0; s < 8; ++s) {
            matrix3 C;
            for (int i = 0; i < 3; ++i) {
                // Bit 2 of s belongs to row 0 and bit 0 to row 2: s = 4 flips the first row alone,
                // s = 3 the last two.
                const double sign = ((s >> (2 - i)) & 1) ? -1.0 : 1.0;
                C.row(i) = sign * M.row(p[i]);
            }
            const double d = (A - C).norm();
            if (d < best_d) {
                best_d = d;
                best = C;
            }
        }
    }
    return {best, best_d};
}

// A list longer than the weights is accepted; its surplus values are not read by the average.
void check_length(const std::vector<double>& v, std::size_t n, const char* name, const std::string& what) {
    if (v.size() < n)
        throw std::invalid_argument(what + ": " + name + " holds " + std::to_string(v.size()) + " values for " +
                                    std::to_string(n) + " weights");
}

// What a caller did to give a local ellipsoid an infinite (or 0 / 0) weight.
std::string infinite_weight(std::int64_t target, std::size_t k, double d, double eps) {
    const std::string where = "ensemble_local_ellipsoids: target " + std::to_string(target);
    // At distance zero the denominator is eps alone, so the message can point to eps as the cause.
    if (d == 0.0)
        return where + " coincides with ellipsoid location " + std::to_string(k) + ", to which eps = " +
               number_text(eps) + " gives an infinite weight; eps must be positive when a target coincides " +
               "with a location";
    // A nonzero distance gets here when the denominator still vanishes, for example d = 2 with eps
    // = -8, or a d so small that its cube underflows to zero while eps is 0.
    return where + " gives ellipsoid location " + std::to_string(k) + " a weight that is not finite (distance " +
           number_text(d) + ", eps = " + number_text(eps) + ")";
}

// ensemble_model, its refusals opened by `what`: the averages of ellipsoids share it
// and name the call that was made.
Ellipsoid average_model(const std::vector<double>& w, const std::vector<double>& r1, const std::vector<double>& r2,
                        const std::vector<double>& r3, const std::vector<double>& azimuth,
                        const std::vector<double>& dip, const std::vector<double>& rake, const std::string& what) {
    const std::size_t n = w.size();
    if (n == 0) throw std::invalid_argument(what + ": the weight list is empty");
    check_length(r1, n, "r1", what);
    check_length(r2, n, "r2", what);
    check_length(r3, n, "r3", what);
    check_length(azimuth, n, "azimuth", what);
    check_length(dip, n, "dip", what);
    check_length(rake, n, "rake", what);
    // A NaN weight has no place in the ordering by weight below, and an infinite one
    // turns the average into inf / inf.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(w[i]))
            throw std::invalid_argument(what + ": weight " + std::to_string(i) +
                                        (std::isnan(w[i]) ? " is NaN" : " is infinite"));

    // Axis matrices: rows are the axis directions scaled by range + 1e-6.
    std::vector<matrix3> M(n);
    // Passing reciprocal ranges makes the matrix rows grow with the range instead of shrinking, so
    // ranges themselves are averaged. The added 1e-6 keeps the reciprocal finite for a range of 0,
    // which becomes 1e6.
    for (std::size_t i = 0; i < n; ++i)
        M[i] = Ellipsoid(1.0 / (r1[i] + 1e-6), 1.0 / (r2[i] + 1e-6), 1.0 / (r3[i] + 1e-6), azimuth[i], dip[i],
                         rake[i])
                   .matrix();

    std::vector<std::pair<double, std::size_t>> order(n);
    // Negated weights sort the heaviest first, and equal weights fall back to the lower index:
    // weights 0.2, 0.5, 0.5 give the order 1, 2, 0.
    for (std::size_t i = 0; i < n; ++i) order[i] = {-w[i], i};
    std::sort(order.begin(), order.end());

    // Indexed by position in order, not by the ellipsoid's own index.
    std::vector<char> merged(n, 0);
    // The heaviest ellipsoid sets the axis order and signs that the others are aligned to.
    matrix3 A = M[order[0].second];
    double D = w[order[0].second];
    merged[0] = 1;
    // Each step merges the remaining ellipsoid nearest to the current mean. All remaining ones are
    // aligned afresh, since the mean has moved, so the work grows with the square of n.
    for (std::size_t step = 1; step < n; ++step) {
        // Starts above 1e30, the largest distance align_axes returns, so even an ellipsoid with
        // NaN entries is picked.
        double best_d = 1e40;
        std::size_t best = n;
        matrix3 best_T;
        for (std::size_t o = 0; o < n; ++o) {
            if (merged[o]) continue;
            const auto aligned = align_axes(A, M[order[o].second]);
            // The strict comparison leaves a tie with the earlier position, hence the heavier
            // ellipsoid.
            if (aligned.second < best_d) {
                best_d = aligned.second;
                best = o;
                best_T = aligned.first;
            }
        }
        if (best == n) break;
        const double v = w[order[best].second];
        // Only the ratios of the weights matter, but a merged weight of 0 leaves
        // nothing to divide by (0 / 0 everywhere).
        if (D + v == 0.0)
            throw std::invalid_argument(what + ": the weights merged so far sum to 0, so their average is undefined");
        // D is the weight already merged, so A stays the weighted mean of everything so far. An
        // axis of length 10 with D = 0.75 merged with one of length 20 along the same direction
        // and v = 0.25 gives 12.5, and D becomes 1.
        A = (A * D + best_T * v) / (D + v);
        D += v;
        merged[best] = 1;
    }
    // Range-scaled axes back to anisotropy rows axis / range.
    for (int i = 0; i < 3; ++i) A.row(i) /= A.row(i).squaredNorm();
    // Dividing by the squared length has turned a row of length 12.5 into one of length 0.08, its
    // reciprocal. The 1e-6 added to the ranges is not taken out again.
    return Ellipsoid(sort_matrix3d(A, true));
}

// Reads ranges and angles back from each matrix, after the same sorting that average_model applies
// to its result, and passes them on as parallel lists.
Ellipsoid average_ellipsoids(const std::vector<double>& w, const std::vector<Ellipsoid>& ellipsoids,
                             const std::string& what) {
    if (w.empty()) throw std::invalid_argument(what + ": the weight list is empty");
    if (ellipsoids.size() < w.size())
        throw std::invalid_argument(what + ": " + std::to_string(ellipsoids.size()) + " ellipsoids for " +
                                    std::to_string(w.size()) + " weights");
    // Counts ellipsoids, which may outnumber the weights; average_model takes its length from w.
    const std::size_t n = ellipsoids.size();
    std::vector<double> r1(n), r2(n), r3(n), az(n), dip(n), rake(n);
    for (std::size_t i = 0; i < n; ++i) {
        const EllipsoidInfo info = extract_ellipsoid_info(sort_matrix3d(ellipsoids[i].matrix(), true));
        r1[i] = info.r1;
        r2[i] = info.r2;
        r3[i] = info.r3;
        az[i] = info.azimuth;
        dip[i] = info.dip;
        rake[i] = info.rake;
    }
    return average_model(w, r1, r2, r3, az, dip, rake, what);
}

}  // namespace

// The weights need not sum to 1: 3 and 1 average like 0.75 and 0.25. Negative ones are accepted as
// long as no running sum reaches 0.
Ellipsoid ensemble_model(const std::vector<double>& w, const std::vector<double>& r1, const std::vector<double>& r2,
                         const std::vector<double>& r3, const std::vector<double>& azimuth,
                         const std::vector<double>& dip, const std::vector<double>& rake) {
    return average_model(w, r1, r2, r3, azimuth, dip, rake, "ensemble_model");
}

Ellipsoid ensemble_ellipsoid(const std::vector<double>& w, const std::vector<Ellipsoid>& ellipsoids) {
    return average_ellipsoids(w, ellipsoids, "ensemble_ellipsoid");
}

// A target for which the search finds no neighbours keeps a default-constructed Ellipsoid, as do
// all targets when there are no locations.
std::vector<Ellipsoid> ensemble_local_ellipsoids(const points& target_locs, const points& ellipsoid_locs,
                                                 const std::vector<Ellipsoid>& ellipsoids,
                                                 const std::vector<double>& ellipsoid_weights, int n_neis,
                                                 double max_radius, int max_neis_octant, double eps, int n_threads,
                                                 const std::vector<int>& dhids, int max_neis_by_dhid) {
    const std::size_t n_loc = ellipsoid_locs.size();
    if (ellipsoids.size() < n_loc || ellipsoid_weights.size() < n_loc)
        throw std::invalid_argument("ensemble_local_ellipsoids: " + std::to_string(n_loc) + " locations but " +
                                    std::to_string(ellipsoids.size()) + " ellipsoids and " +
                                    std::to_string(ellipsoid_weights.size()) + " weights");
    for (std::size_t k = 0; k < n_loc; ++k)
        if (!std::isfinite(ellipsoid_weights[k]))
            throw std::invalid_argument("ensemble_local_ellipsoids: ellipsoid weight " + std::to_string(k) +
                                        " is not finite (" + number_text(ellipsoid_weights[k]) + ")");
    // Checked ahead of the return for an empty field, so the thread count is examined even then.
    const int nt = check_n_threads(n_threads);
    std::vector<Ellipsoid> result(target_locs.size());
    if (n_loc == 0) return result;
    const Neighborhood nbh(ellipsoid_locs);
    const NeighborSearch search(ellipsoid_locs, nbh, n_neis, max_radius, max_neis_octant, dhids, max_neis_by_dhid,
                                "ensemble_local_ellipsoids");

    // Scratch that may still hold an earlier target's values, which is why w and e are cleared
    // before use. Entry j of w belongs to entry j of e.
    struct Workspace {
        NeiBuffer nei;
        std::vector<double> w;
        std::vector<Ellipsoid> e;
    };
    // Each target writes its own entry of result and nothing else shared, so the threads need no
    // lock.
    for_each_target<Workspace>(static_cast<std::int64_t>(target_locs.size()), nt, [&](std::int64_t i, Workspace& ws) {
        const point& t = target_locs[i];
        const std::vector<std::size_t>& idx = search(t, ws.nei);
        if (idx.empty()) return;
        ws.w.clear();
        ws.e.clear();
        double S = 0.0;
        for (std::size_t k : idx) {
            const double d = (t - ellipsoid_locs[k]).norm();
            // With eps = 0, a location of weight 8 counts 1 at distance 2 and 0.125 at distance 4.
            // A positive eps bounds the weight as the distance goes to 0.
            const double weight = ellipsoid_weights[k] / (d * d * d + eps);
            if (!std::isfinite(weight)) throw std::invalid_argument(infinite_weight(i, k, d, eps));
            ws.w.push_back(weight);
            ws.e.push_back(ellipsoids[k]);
            S += weight;
        }
        // Finite weights can still cancel, such as 2 and -2, or all be 0, and the division below
        // would then give infinities or NaN.
        if (S == 0.0 || std::isnan(S))
            throw std::invalid_argument("ensemble_local_ellipsoids: the weights of the local ellipsoids around target " +
                                        std::to_string(i) + " sum to " + std::to_string(S));
        for (double& x : ws.w) x /= S;
        result[i] = average_ellipsoids(ws.w, ws.e, "ensemble_local_ellipsoids: target " + std::to_string(i));
    });
    return result;
}

}  // namespace geovex
