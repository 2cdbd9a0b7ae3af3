#include "stats/distribution.hpp"

#include <algorithm>
#include <stdexcept>

#include "module/threads.hpp"

namespace geovex {

namespace {

std::vector<double> allocate(int n) {
    if (n < 0) throw std::length_error("vector too long");
    return std::vector<double>(static_cast<std::size_t>(n), 0.0);
}

std::uint32_t seed_bits(int seed) { return static_cast<std::uint32_t>(seed); }

}  // namespace

std::vector<double> simulate_distribution(const real_dist& dist, int n, int seed) {
    std::vector<double> out = allocate(n);
    engine eng(seed_bits(seed));
    for (auto& v : out) v = dist.sample(eng);
    return out;
}

std::vector<double> histogram_distribution(const real_dist& dist, int n, int seed) {
    std::vector<double> out = simulate_distribution(dist, n, seed);
    std::sort(out.begin(), out.end());
    return out;
}

std::tuple<std::vector<double>, std::vector<double>> cdf_distribution(const real_dist& dist, int n, int seed) {
    std::vector<double> xs = histogram_distribution(dist, n, seed);
    std::vector<double> ps(xs.size(), 0.0);
    if (!ps.empty()) {
        // Accumulated, not j / n: the plotting positions are part of the results.
        const double step = 1.0 / static_cast<double>(n);
        for (std::size_t j = 1; j < ps.size(); ++j) ps[j] = ps[j - 1] + step;
    }
    return {std::move(xs), std::move(ps)};
}

std::vector<double> simulate_distribution_parallel(const real_dist& dist, int N, int n_threads, int seed) {
    const int T = check_n_threads(n_threads);
    std::vector<double> out = allocate(N);
    engine master(seed_bits(seed));
    std::vector<engine> engines;
    engines.reserve(T);
    for (int t = 0; t < T; ++t) engines.emplace_back(master());

    // Block t of the static partition belongs to engine t whatever team the runtime
    // actually grants, so the values depend only on the seed and T.
    const std::int64_t n = N, base = n / T, extra = n % T;
    parallel_for(T, T, [&](std::int64_t t) {
        const std::int64_t begin = t * base + std::min<std::int64_t>(t, extra);
        const std::int64_t end = begin + base + (t < extra ? 1 : 0);
        engine& eng = engines[t];
        for (std::int64_t i = begin; i < end; ++i) out[i] = dist.sample(eng);
    });
    return out;
}

}  // namespace geovex
