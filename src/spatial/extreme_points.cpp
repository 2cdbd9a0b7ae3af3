/*
 * Reduces a cloud to the points that lie farthest out along many directions, then searches random
 * rotations for the one that gives those points the smallest box. optimize_rotation calls
 * extreme_points first and does the rest of its work on that reduced set. Its iterations are split
 * into one block per team member, each block with its own engine and its own best result, and the
 * results are merged after the loop. The outcome therefore depends on the team size as well as on
 * the seed.
 */
#include "spatial/extreme_points.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

points extreme_points(const points& locations, int n_rays, int seed, int n_threads) {
    return extreme_points(locations, n_rays, seed, n_threads, "extreme_points");
}

points extreme_points(const points& locations, int n_rays, int seed, int n_threads, const std::string& caller) {
    const points dirs = generate_random_sphere(n_rays, seed, caller + ": n_rays = " + std::to_string(n_rays));
    const std::size_t n_dirs = dirs.size();
    std::vector<int> min_idx(n_dirs, -1), max_idx(n_dirs, -1);
    const std::size_t n = locations.size();

    // Iteration j writes only slot j of the two index vectors, so no lock is needed and the thread
    // count does not change the result.
    parallel_for(static_cast<std::int64_t>(n_dirs), n_threads, [&](std::int64_t j) {
        const point& d = dirs[j];
        // Strict comparisons keep the first of several tied locations. With an empty cloud both
        // indices stay at -1, which the collecting loop below skips.
        double lo = 1e30, hi = -1e30;
        int ilo = -1, ihi = -1;
        for (std::size_t k = 0; k < n; ++k) {
            const point& p = locations[k];
            const double x = (d.x() * p.x() + d.y() * p.y()) + d.z() * p.z();
            if (x < lo) {
                lo = x;
                ilo = static_cast<int>(k);
            }
            if (x > hi) {
                hi = x;
                ihi = static_cast<int>(k);
            }
        }
        min_idx[j] = ilo;
        max_idx[j] = ihi;
    });

    // First-met order over the directions, each location once.
    std::vector<char> taken(n, 0);
    points out;
    for (std::size_t j = 0; j < n_dirs; ++j) {
        for (int idx : {min_idx[j], max_idx[j]}) {
            // The lowest and highest point can be the same one: a cloud of one location gives
            // index 0 twice for each direction and is still returned once.
            if (idx >= 0 && !taken[idx]) {
                taken[idx] = 1;
                out.push_back(locations[idx]);
            }
        }
    }
    return out;
}

namespace {

// The extent of the sample exactly as BoundingBox measures it (strict comparisons,
// 0 for an empty sample), without copying the sample once per iteration.
double box_cost(const points& sample) {
    if (sample.empty()) return 0.0;
    point lo = point::Constant(1e30), hi = point::Constant(-1e30);
    for (const point& p : sample) {
        for (int d = 0; d < 3; ++d) {
            if (p[d] < lo[d]) lo[d] = p[d];
            if (p[d] > hi[d]) hi[d] = p[d];
        }
    }
    const point l = hi - lo;
    // The sum is the logarithm of (1 + lx)(1 + ly)(1 + lz), so an axis of zero length adds 0
    // instead of minus infinity. Lengths 3, 1 and 0 give log 4 + log 2 + 0 = log 8.
    return (std::log(1.0 + l.y()) + std::log(1.0 + l.x())) + std::log(1.0 + l.z());
}

}  // namespace

std::tuple<Ellipsoid, BoundingBox> optimize_rotation(const points& locations, int sample_size, int n_iterations,
                                                     int n_threads, int seed, bool use_fixed_samples, int n_rays) {
    const points E = extreme_points(locations, n_rays, seed, n_threads, "optimize_rotation");
    const std::size_t M = E.size();
    // Compared as unsigned: a negative sample size also takes every extreme point.
    std::size_t m = static_cast<std::size_t>(static_cast<std::int64_t>(sample_size));
    if (M < m) m = M;

    // The master engine seeds the block engines first and draws the sample indices afterwards.
    // Swapping these steps would change the result for a given seed.
    engine master = make_engine(seed);
    const int T = team_size(n_threads);
    std::vector<engine> engines;
    engines.reserve(T);
    for (int t = 0; t < T; ++t) engines.emplace_back(master());
    std::vector<double> best_cost(T, 1e30);
    std::vector<Ellipsoid> best_rot(T, Ellipsoid());

    std::vector<std::size_t> sample_idx;
    // With every extreme point in the sample, drawing could only repeat some and miss others, so
    // the indices become 0 to M - 1 and stay fixed.
    if (m == M) {
        use_fixed_samples = true;
        sample_idx.resize(M);
        for (std::size_t j = 0; j < M; ++j) sample_idx[j] = j;
    } else {
        sample_idx.resize(m);
        // Indices are drawn with replacement, so a point can occur twice. M is larger than m here,
        // hence the modulus is not zero.
        for (std::size_t j = 0; j < m; ++j) sample_idx[j] = master() % M;
    }

    // Block t of the iterations draws from engine t whichever thread runs it.
    for_blocks(n_iterations > 0 ? n_iterations : 0, T, [&](int t, std::int64_t begin, std::int64_t end) {
        engine& eng = engines[static_cast<std::size_t>(t)];
        points sample(m);
        for (std::int64_t i = begin; i < end; ++i) {
            interruption_point();
            double azimuth = 90.0, dip = 0.0, rake = 0.0;
            // Iteration 0 tries a fixed orientation and draws no angles, so the search has one
            // candidate that does not depend on the seed.
            if (i != 0) {
                azimuth = uniform(eng, 0.0, 360.0);
                dip = uniform(eng, -90.0, 0.0);
                rake = uniform(eng, 0.0, 180.0);
            }
            const Ellipsoid q(1, 1, 1, azimuth, dip, rake);
            const matrix3& f = q.matrix();
            for (std::size_t j = 0; j < m; ++j) {
                // Fixed samples compare all rotations on the same points. Otherwise each iteration
                // draws m new points, and costs from different samples are compared.
                const point& p = use_fixed_samples ? E[sample_idx[j]] : E[eng() % M];
                sample[j] = f * p;
            }
            const double cost = box_cost(sample);
            if (cost < best_cost[t]) {
                best_cost[t] = cost;
                best_rot[t] = q;
            }
        }
    });

    double cost = 1e30;
    Ellipsoid chosen;
    for (int t = 0; t < T; ++t) {
        // Ties go to the lowest block. Without iterations no cost falls below 1e30 and the default
        // Ellipsoid is returned.
        if (best_cost[t] < cost) {
            cost = best_cost[t];
            chosen = best_rot[t];
        }
    }
    // The box is measured over all extreme points in the chosen frame, not over the sample that
    // picked the rotation.
    return {chosen, BoundingBox(chosen.forward(E, T))};
}

}  // namespace geovex
