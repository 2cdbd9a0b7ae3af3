/*
 * Turns a covariance model into a variogram function and resamples an experimental variogram onto
 * new lags. Smoothing draws the new lengths serially, so the random stream does not depend on the
 * thread count. A parallel pass then values each new lag from stored lags near it in lag space,
 * and a last serial pass keeps those that received pairs and builds the new record in direction
 * order.
 */
#include "covariance/variogram_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "covariance/covariance_computer.hpp"
#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// The covariance at zero lag is computed once and captured by value with the computer. With k(h) /
// k0 = 0.25 and data_var = 2 the returned function gives 1.5.
simulator create_variogram_computer(const std::vector<Covariance>& covs, double data_var) {
    const CovarianceComputer k(covs, -1);
    const double k0 = k(point(0.0, 0.0, 0.0));
    return [k, k0, data_var](const point& h) { return (1.0 - k(h) / k0) * data_var; };
}

experimental_variogram smooth_variogram(const experimental_variogram& vario, int n_lags, int max_n_neis,
                                        double max_r, double bandwidth, double power_a, double max_weight,
                                        int sampling_size, int n_threads, int seed) {
    const points& dirs = vario.directions;
    const points& stored = vario.lags;
    const std::size_t n_stored = stored.size();
    const std::size_t n_dirs = dirs.size();

    engine eng = make_engine(seed);
    const int n_thr = check_n_threads(n_threads);

    // The draws pick stored lags that nothing reads; they are made so the lag lengths
    // below come from the same place in the stream.
    if (sampling_size > 0) {
        if (n_stored == 0)
            throw std::invalid_argument("smooth_variogram: sampling_size must be 0 for a variogram without lags");
        eng.discard(static_cast<unsigned long long>(sampling_size));
    }

    const Neighborhood neighborhood(stored);

    std::vector<double> max_len(n_dirs, 0.0);
    std::vector<std::size_t> n_of_dir(n_dirs, 0);
    double n_total = 0.0;
    for (std::size_t i = 0; i < n_stored; ++i) {
        const int d = vario.direction_ids[i];
        max_len[d] = std::max(max_len[d], stored[i].norm());
        ++n_of_dir[d];
    }
    for (int n : vario.npairs) n_total += double(n);

    // n_lags new lags in every direction, each with its direction, value and count.
    if (n_lags >= 1)
        check_fits_in_memory(double(n_dirs) * double(n_lags) * (sizeof(point) + 2.0 * sizeof(int) + sizeof(double)),
                             "smooth_variogram: n_lags = " + std::to_string(n_lags) + " in each of " +
                                 std::to_string(n_dirs) + " directions");
    points new_lags;
    std::vector<int> new_dirs;
    for (std::size_t d = 0; d < n_dirs; ++d) {
        // With n_lags >= 1 a direction without stored lags still gets new ones, all of length 0.02
        // * max_r because its max_len is 0.
        if (n_of_dir[d] == 0 && n_lags <= 0) continue;
        const std::size_t m = n_lags >= 1 ? static_cast<std::size_t>(n_lags) : n_of_dir[d];
        NormalDraw normal;
        std::vector<double> lengths(m);
        // The offset keeps lengths off zero when max_r is positive: a draw of -0.5 with max_len
        // 100 and max_r 50 gives 51.
        for (double& t : lengths) t = std::abs(normal(eng)) * max_len[d] + 0.02 * max_r;
        std::sort(lengths.begin(), lengths.end());
        for (double t : lengths) {
            new_lags.push_back(t * dirs[d]);
            new_dirs.push_back(static_cast<int>(d));
        }
    }
    if (new_lags.empty()) throw std::runtime_error("No lags...");

    const std::int64_t n_new = static_cast<std::int64_t>(new_lags.size());
    std::vector<double> values(new_lags.size(), 0.0);
    std::vector<int> counts(new_lags.size(), 0);
    // A few dozen lags per thread at least: a larger team costs more than it saves.
    parallel_for(n_new, threads_for(n_new, 32, n_thr), [&](std::int64_t i) {
        thread_local SearchBuffer buffer;
        const point& x = new_lags[i];
        const point& u = dirs[new_dirs[i]];
        if (max_n_neis > 0)
            neighborhood.knn_search(x, static_cast<std::size_t>(max_n_neis), buffer);
        else
            neighborhood.radius_search(x, max_r, buffer);

        double ev = 0, en = 0, sw = 0, dv = 0, dn = 0, sd = 0;
        for (std::size_t s : buffer.indices) {
            const point e = x - stored[s];
            const double g = e.norm();
            // The nearest-neighbour search is not given max_r, so the limit has to be applied
            // here.
            if (g > max_r) continue;
            // With u of unit length, j is the part of e along the direction and the remainder is
            // the offset from that line. For e = (3, 4, 0) and u = (1, 0, 0) the offset is 4, so a
            // bandwidth of 3 rejects the lag.
            const double j = e.dot(u);
            if ((e - j * u).norm() > bandwidth) continue;
            const double ns = double(vario.npairs[s]);
            const double gs = vario.variogram[s];
            const double b = ns / n_total;
            // Inverse distance blows up for a coincident lag, so such lags go into separate sums
            // weighted by pair share alone.
            if (g > 1e-30) {
                const double w = std::pow(1.0 / g, power_a) * b;
                ev += w * gs;
                en += w * ns;
                sw += w;
            } else {
                dv += b * gs;
                dn += b * ns;
                sd += b;
            }
        }
        double value = 0.0, count = 0.0;
        // max_weight is the share given to coincident lags when both kinds exist: at 0.7, a
        // neighbour average of 1 and a coincident average of 2 give 1.7.
        if (sd > 0 && sw > 0) {
            value = ev / sw * (1.0 - max_weight) + dv / sd * max_weight;
            count = en / sw * (1.0 - max_weight) + dn / sd * max_weight;
        } else if (sd > 0) {
            value = dv / sd;
            count = dn / sd;
        } else if (sw > 0) {
            value = ev / sw;
            count = en / sw;
        }
        values[i] = value;
        // A NaN count (no usable weight) keeps 0; the bound leaves room for the +1 below.
        if (count >= 1.0)
            counts[i] = static_cast<int>(std::min(count, double(std::numeric_limits<int>::max() - 1)));
    });

    points lags;
    std::vector<double> kept_values;
    std::vector<int> npairs, ids;
    for (std::int64_t i = 0; i < n_new; ++i) {
        // Counts were truncated, so an average of 7.8 pairs is stored as 8 after the +1, while one
        // below 1 drops the lag.
        if (counts[i] <= 0) continue;
        lags.push_back(new_lags[i]);
        kept_values.push_back(values[i]);
        npairs.push_back(counts[i] + 1);
        ids.push_back(new_dirs[i]);
    }
    if (lags.empty()) throw std::runtime_error("No lags found");
    return experimental_variogram(lags, kept_values, npairs, ids, dirs);
}

}  // namespace geovex
