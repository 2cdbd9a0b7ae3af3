/*
 * Builds random functions of a point by adding up line processes, each a cosine or a random-sign
 * sawtooth along a random direction, or a nugget. A builder draws a Line from its own seed,
 * LineSum flattens it into a compact record, and the finished LineSum becomes the simulator. One
 * master engine supplies the direction seed first and then one seed per line, so the order of the
 * draws is part of the result. Sawtooth cells cover only the span of the corners they were built
 * with, so those corners must enclose the points evaluated later.
 */
#include "estimation/tbsim.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// A uniform value on a unit cell centred at 0 has variance 1/12; this factor brings the sawtooth
// to variance 1 before scaling.
constexpr double kSqrt12 = 3.4641016151377544;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr int kMaxCells = 10000;
// Indexed by a cell's sign bit: a set bit negates the cell.
constexpr double kSign[2] = {1.0, -1.0};

// Keeps the low 32 bits of the draw as a signed value, so a seed may be negative: 0xFFFFFFFF
// becomes -1.
int seed_draw(engine& eng) { return static_cast<int>(static_cast<std::int32_t>(eng())); }

// One line process as built. Sawtooth lines keep their sign bits packed 64 to a word.
struct Line {
    enum class Kind : std::int32_t { gaussian, sawtooth, nugget } kind = Kind::nugget;
    double a[3] = {0.0, 0.0, 0.0};
    double scale = 0.0;
    // gaussian
    double amplitude = 0.0;  // sqrt(2)·scale
    double frequency = 0.0;
    double phase = 0.0;
    // sawtooth
    double t0 = 0.0;
    std::int32_t count = 0;
    std::vector<std::uint64_t> signs;
    // nugget fallback
    simulator nugget;
};

// The lines of one structure, summed in line order from 0.0. Evaluation reads one
// compact record per line; sign bits live in one shared array, addressed by offset
// so that copies stay self-contained.
class LineSum {
public:
    void add(Line&& line) {
        Hot h;
        h.kind = line.kind;
        h.a0 = line.a[0];
        h.a1 = line.a[1];
        h.a2 = line.a[2];
        switch (line.kind) {
            case Line::Kind::gaussian:
                h.p0 = line.phase;
                h.p1 = line.amplitude;
                h.frequency = line.frequency;
                break;
            case Line::Kind::sawtooth:
                h.p0 = line.t0;
                h.p1 = line.scale;
                h.last = line.count - 1;
                // Each sawtooth starts on a fresh word: after a first line of 130 cells, which
                // fills three words, the next one gets offset 3.
                h.offset = static_cast<std::int64_t>(bits_.size());
                bits_.insert(bits_.end(), line.signs.begin(), line.signs.end());
                break;
            default:
                h.offset = static_cast<std::int64_t>(nuggets_.size());
                nuggets_.push_back(std::move(line.nugget));
                break;
        }
        lines_.push_back(h);
    }
    void reserve(std::size_t n) { lines_.reserve(n); }

    // In a sawtooth, t = 2.3 falls in cell 3 and gives b = 2.3 - 3 + 0.5 = -0.2, so b runs from
    // -0.5 to 0.5 across a cell. Beyond the covered cells the index is clamped but b is not, and
    // the value keeps growing linearly.
    double operator()(const point& x) const {
        const double x0 = x[0], x1 = x[1], x2 = x[2];
        const std::uint64_t* bits = bits_.data();
        double s = 0.0;
        for (const Hot& l : lines_) {
            const double ax = l.a0 * x0 + l.a1 * x1 + l.a2 * x2;
            if (l.kind == Line::Kind::sawtooth) {
                const double t = ax - l.p0;
                // e = floor(t) + 1 clamped to [0, count - 1], without a libm call and
                // without converting a value out of range (NaN reads cell 0).
                std::int32_t e;
                if (!(t >= 0.0))
                    e = 0;
                else if (t >= double(l.last))
                    e = l.last;
                else
                    e = static_cast<std::int32_t>(t) + 1;
                const double b = t - double(e) + 0.5;
                const double v = kSqrt12 * b * l.p1;
                // The sign is a data-dependent coin flip: select it without a branch.
                const std::uint64_t bit = (bits[l.offset + (e >> 6)] >> (e & 63)) & 1u;
                s += v * kSign[bit];
            } else if (l.kind == Line::Kind::gaussian) {
                // The squared cosine averages 1/2 over a uniform phase, so the sqrt(2) in the
                // amplitude leaves a variance of scale².
                s += l.p1 * std::cos(l.frequency * ax + l.p0);
            } else {
                s += nuggets_[static_cast<std::size_t>(l.offset)](x);
            }
        }
        return s;
    }

private:
    struct Hot {
        Line::Kind kind = Line::Kind::nugget;
        std::int32_t last = 0;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0;
        double p0 = 0.0;  // sawtooth: t0; gaussian: phase
        double p1 = 0.0;  // sawtooth: scale; gaussian: sqrt(2)·scale
        double frequency = 0.0;
        std::int64_t offset = 0;  // sawtooth: first sign word; nugget: index
    };
    std::vector<Hot> lines_;
    std::vector<std::uint64_t> bits_;
    std::vector<simulator> nuggets_;
};

// Multiplies by the transpose of F, so that a·x equals w·(F x): evaluation projects the
// transformed point without a matrix product.
void set_direction(Line& line, const point& w, const Ellipsoid& E) {
    const matrix3& F = E.matrix();
    for (int j = 0; j < 3; ++j) line.a[j] = F(0, j) * w[0] + F(1, j) * w[1] + F(2, j) * w[2];
}

Line nugget_line(double scale, int seed) {
    Line line;
    line.kind = Line::Kind::nugget;
    line.scale = scale;
    line.nugget = create_nugget_simulator(scale, seed);
    return line;
}

// With w uniform on the sphere, frequency times w is a normal vector of variance 6 per axis, so
// the expected covariance is scale²·exp(-3r²) at transformed distance r, about 5% of the variance
// at r = 1.
Line gaussian_line(double scale, const point& w, const Ellipsoid& E, int seed) {
    Line line;
    line.kind = Line::Kind::gaussian;
    line.scale = scale;
    set_direction(line, w, E);
    engine eng = make_engine(seed);
    NormalDraw normal;
    // One draw per statement fixes their order; inside a single expression C++ would leave it
    // unspecified and a seed could give different lines.
    const double g1 = normal(eng);
    const double g2 = normal(eng);
    const double g3 = normal(eng);
    const double u = uniform01(eng);
    line.frequency = std::sqrt(6.0 * (g1 * g1 + g2 * g2 + g3 * g3));
    line.phase = 2.0 * std::acos(-1.0) * u;
    line.amplitude = kSqrt2 * scale;
    return line;
}

// The sawtooth over the projections of the corners on line.a; the engine has made
// the draws that come before the cells. Returns false when the line needs more cells
// than a line may have.
bool fill_sawtooth(Line& line, const points& corners, engine& eng) {
    if (corners.empty()) throw std::invalid_argument("TBSIM: spherical and exponential lines need corners");
    // If every projection is NaN, neither bound moves, hi - lo stays hugely negative, and the test
    // on c0d below rejects the corners.
    double lo = 1e30, hi = -1e30;
    for (const point& p : corners) {
        const double v = line.a[0] * p[0] + line.a[1] * p[1] + line.a[2] * p[2];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const double c0d = std::ceil(hi - lo) + 2.0;
    if (!std::isfinite(hi - lo) || !(c0d >= 0.0))
        throw std::invalid_argument("TBSIM: the corners must have a finite extent");
    // Must precede the cast, since converting a double outside the integer's range is undefined.
    if (c0d > double(std::numeric_limits<std::int32_t>::max()) - 2.0)
        throw std::invalid_argument("TBSIM: the corners span too many ranges for a line");
    const std::int32_t c0 = static_cast<std::int32_t>(c0d);
    // Returns before any cell draw, so the caller takes its nugget seed from the engine's next
    // value.
    if (c0 > kMaxCells) return false;
    const double off = uniform01(eng);
    line.kind = Line::Kind::sawtooth;
    line.count = c0 + 2;
    line.signs.assign(static_cast<std::size_t>(line.count + 63) / 64, 0);
    for (std::int32_t j = 0; j < line.count; ++j)
        if (uniform01(eng) < 0.5) line.signs[static_cast<std::size_t>(j) >> 6] |= std::uint64_t(1) << (j & 63);
    // Shifts the cells by a random part of a cell. With lo = 0, hi = 4.2 and off = 0.4, c0 is 7
    // and count 9; t runs from 0.4 to 4.6, using cells 1 to 5 and leaving spares at both ends.
    line.t0 = lo - off;
    return true;
}

// Points h < 1 apart on the line share a cell and its sign often enough to give covariance 1 - 3h
// + 2h³; averaged over directions this becomes the spherical model 1 - 1.5r + 0.5r³, which is
// 0.3125 at r = 0.5.
Line spherical_line(double scale, const points& corners, const point& w, const Ellipsoid& E, int seed) {
    Line line;
    line.scale = scale;
    set_direction(line, w, E);
    engine eng = make_engine(seed);
    if (!fill_sawtooth(line, corners, eng)) return nugget_line(scale, seed_draw(eng));
    return line;
}

// Gamma(k, 1/3) for a whole shape k: -(1/3)·ln of the product of k canonical draws,
// each after the first redrawn while it is 0.
double gamma_third(engine& eng, int k) {
    double prod = uniform01(eng);
    for (int i = 1; i < k; ++i) {
        double u = uniform01(eng);
        while (u == 0.0) u = uniform01(eng);
        prod *= u;
    }
    // One logarithm replaces a sum of k: three draws of 0.5 give -ln(0.125) / 3, about 0.693.
    return -(1.0 / 3.0) * std::log(prod);
}

Line exponential_line(double scale, const points& corners, const point& w, const Ellipsoid& E, int seed) {
    Line line;
    line.scale = scale;
    set_direction(line, w, E);
    engine eng = make_engine(seed);
    // Cell lengths with density (9d² + 3d)·exp(-3d), a 2:1 mixture of Gamma(3, 1/3)
    // and Gamma(2, 1/3): the sawtooth's covariance then averages to exp(-3r) exactly.
    const double v = 3.0 * uniform01(eng);
    const double d = v < 2.0 ? gamma_third(eng, 3) : gamma_third(eng, 2);
    // Rescales the axis so that a cell of length d has length 1 in t, which fill_sawtooth assumes;
    // it must come first. An extent of 2 with d = 0.25 becomes 8, hence 12 cells.
    for (double& c : line.a) c /= d;
    if (!fill_sawtooth(line, corners, eng)) return nugget_line(scale, seed_draw(eng));
    return line;
}

simulator single(Line line) {
    LineSum sum;
    sum.add(std::move(line));
    return sum;
}

}  // namespace

simulator gaussian_line_simulator(double scale, const point& direction, const Ellipsoid& E, int seed) {
    return single(gaussian_line(scale, direction, E, seed));
}

simulator spherical_line_simulator(double scale, const points& corners, const point& direction, const Ellipsoid& E,
                                   int seed) {
    return single(spherical_line(scale, corners, direction, E, seed));
}

simulator exponential_line_simulator(double scale, const points& corners, const point& direction,
                                     const Ellipsoid& E, int seed) {
    return single(exponential_line(scale, corners, direction, E, seed));
}

simulator create_tbsim_simulator(const points& corners, const Covariance& cov, int seed, int n) {
    if (n < 0) throw std::invalid_argument("TBSIM: the number of directions must not be negative");
    check_fits_in_memory(double(n) * (sizeof(point) + sizeof(Line)),
                         "TBSIM: " + std::to_string(n) + " directions");
    engine master = make_engine(seed);
    const std::uint32_t d = master();
    const points directions =
        generate_random_semisphere(n, static_cast<std::int64_t>(d % 99999999u), "TBSIM: n = " + std::to_string(n));
    // Variances of independent lines add, so n lines of scale² = sill / n give the sill back: sill
    // 2 with n = 50 gives scale 0.2.
    const double scale = std::sqrt(cov.sill / n);
    LineSum sum;
    sum.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        interruption_point();
        // Drawn before the switch, so line i gets the same seed whatever the covariance type.
        const int s = seed_draw(master);
        const point& w = directions[static_cast<std::size_t>(i)];
        switch (cov.type) {
            case Covariance::Type::Spherical: sum.add(spherical_line(scale, corners, w, cov.anisotropy, s)); break;
            case Covariance::Type::Gaussian: sum.add(gaussian_line(scale, w, cov.anisotropy, s)); break;
            case Covariance::Type::Exponential:
                sum.add(exponential_line(scale, corners, w, cov.anisotropy, s));
                break;
            default: sum.add(nugget_line(scale, s)); break;
        }
    }
    return sum;
}

simulator create_tbsim_simulator(const points& corners, const std::vector<Covariance>& covs, int seed, int n) {
    return compose_simulator(covs, seed,
                             [&](const Covariance& cov, int d) { return create_tbsim_simulator(corners, cov, d, n); });
}

// Captures the corners by value because the factory outlives this call; the lambda in the overload
// above borrows them only while that call runs.
simulator_factory create_tbsim_factory(const points& corners, int n) {
    return [corners, n](const std::vector<Covariance>& covs, int seed) {
        return create_tbsim_simulator(corners, covs, seed, n);
    };
}

// The lines are built on the enlarged corners P, not the caller's, because their cells must cover
// whatever the generator evaluates. The anisotropy is left out of S and handed to the generator
// separately.
simulator_generator create_tbsim_simulator_generator(const points& corners, const Covariance& cov, int seed, int n,
                                                     int n_threads, int n_base) {
    const char* what = "SimulatorGenerator.TBSIM";
    const points P = enclosing_rotation_corners(axis_aligned_corners(corners, what), cov, n_threads);
    const simulator S = create_tbsim_simulator(P, isotropic_copy(cov), seed, n);
    return create_simulator_generator(cov.anisotropy, P, S, n_base, seed, n_threads, what);
}

simulator_generator create_tbsim_simulator_generator(const points& corners, const std::vector<Covariance>& covs,
                                                     int seed, int n, int n_threads, int n_base) {
    return compose_generator(covs, seed, [&](const Covariance& cov, int d) {
        return create_tbsim_simulator_generator(corners, cov, d, n, n_threads, n_base);
    });
}

}  // namespace geovex
