#pragma once
// The module's random draws over std::mt19937. The standard library's
// distributions and std::shuffle consume the engine in implementation-defined
// ways, so the rules are written out here and every area draws through them:
// results are then the same on every platform for a given seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace geovex {

using engine = std::mt19937;

// Engines take the seed modulo 2^32.
inline engine make_engine(std::int64_t seed) {
    return engine(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seed)));
}

// Uniform in [0, 1) from two 32-bit outputs: (x1 + x2 * 2^32) / 2^64, not clamped.
inline double uniform01(engine& eng) {
    double sum = static_cast<double>(eng());
    sum += static_cast<double>(eng()) * 4294967296.0;
    return sum / 18446744073709551616.0;
}

// Uniform in [lo, hi).
inline double uniform(engine& eng, double lo, double hi) {
    return uniform01(eng) * (hi - lo) + lo;
}

// Standard normal draws by Marsaglia's polar method. One object serves a whole
// call: the second value of each pair is kept and returned by the next draw.
class NormalDraw {
public:
    double operator()(engine& eng) {
        if (has_saved_) {
            has_saved_ = false;
            return saved_;
        }
        double v1, v2, s;
        for (;;) {
            v1 = 2.0 * uniform01(eng) - 1.0;
            v2 = 2.0 * uniform01(eng) - 1.0;
            s = v1 * v1 + v2 * v2;
            if (s < 1.0 && v1 != 0.0 && v2 != 0.0) break;
        }
        double f;
        if (s > 1e-4) {
            f = std::sqrt(-2.0 * std::log(s) / s);
        } else {
            // Points very close to the centre: scale the pair up by a power of two
            // so log and division keep their precision (ln 4 = 1.3862943611198906).
            const int e = std::ilogb(std::max(std::abs(v1), std::abs(v2)));
            v1 = std::ldexp(v1, -e);
            v2 = std::ldexp(v2, -e);
            const double ss = v1 * v1 + v2 * v2;
            f = std::sqrt(-2.0 * (std::log(ss) + e * 1.3862943611198906) / ss);
        }
        saved_ = f * v2;
        has_saved_ = true;
        return f * v1;
    }

private:
    double saved_ = 0.0;
    bool has_saved_ = false;
};

// Uniform integer in [0, bound - 1] from one output, redrawn by rejection.
inline std::uint32_t uniform_index(engine& eng, std::uint32_t bound) {
    const std::uint32_t max = 0xFFFFFFFFu;
    std::uint32_t x = eng();
    if (max % bound != bound - 1) {
        const std::uint32_t limit = max / bound;
        while (x / bound >= limit) x = eng();
    }
    return x % bound;
}

// Forward Fisher-Yates. `every_so_often` is called once per 65536 positions, so a
// long shuffle can pass its caller's interruption check; it draws nothing.
template <class T, class Poll>
void shuffle(std::vector<T>& v, engine& eng, Poll&& every_so_often) {
    const std::size_t n = v.size();
    for (std::size_t i = 1; i < n; ++i) {
        if ((i & 0xFFFF) == 0) every_so_often();
        const std::size_t j = uniform_index(eng, static_cast<std::uint32_t>(i + 1));
        if (j != i) std::swap(v[i], v[j]);
    }
}

template <class T>
void shuffle(std::vector<T>& v, engine& eng) {
    shuffle(v, eng, [] {});
}

}  // namespace geovex
