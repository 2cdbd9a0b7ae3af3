#include "estimation/cov_batch.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "module/cpu.hpp"

namespace geovex {

namespace {
// A pair whose squared distance, mapped by a nugget term from the points moved to the
// first of them, is at least this is not within the nugget's reach (1e-8 apart,
// squared 1e-16) by a wide margin for the rounding of the moved points.
constexpr double nugget_screen_d2 = 1e-6;
}  // namespace

BatchCovariance::BatchCovariance(const std::vector<Covariance>& covs) {
    terms_.reserve(covs.size());
    for (const Covariance& c : covs) {
        Term t;
        const matrix3& F = c.anisotropy.matrix();
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) t.f[3 * r + k] = F(r, k);
        t.sill = c.sill;
        t.shape = kernel_shape(c.kernel);
        if (t.shape == KernelShape::other) t.own = c.kernel;
        terms_.push_back(std::move(t));
    }
    // |F_i·h|² <= ||F_i·F_N⁻¹||² |F_N·h|² (Frobenius norm, above the spectral one): a
    // pair whose squared distance mapped by a nugget term N is below the screening
    // threshold has one mapped by term i below ||F_i·F_N⁻¹||² times it.
    for (std::size_t i = 0; i < terms_.size(); ++i) {
        if (terms_[i].shape != KernelShape::spherical) continue;
        double gap = 0.0;
        for (std::size_t j = 0; j < covs.size(); ++j) {
            if (terms_[j].shape != KernelShape::nugget) continue;
            const matrix3& FN = covs[j].anisotropy.matrix();
            const double det = FN.determinant();
            const double k2 = (covs[i].anisotropy.matrix() * FN.inverse()).squaredNorm();
            if (!(std::abs(det) > 0.0) || !std::isfinite(k2)) {
                gap = std::numeric_limits<double>::infinity();
                break;
            }
            gap = std::max(gap, k2 * nugget_screen_d2 * (1.0 + 1e-6));
        }
        terms_[i].nugget_gap2 = gap > 0.0 ? gap : std::numeric_limits<double>::infinity();
    }
    PointColumns zero;
    zero.resize(1);
    zero.set(0, point::Zero());
    double scratch = 0.0;
    evaluate(zero, &zero_lag_, &scratch);
}

namespace {

double kernel_value(KernelShape shape, const Kernel& own, double d) {
    return shape == KernelShape::other ? own(d) : known_kernel_value(shape, d);
}

// d[b] = sqrt(d[b]), correctly rounded like std::sqrt. Written with the SSE2
// instruction because std::sqrt keeps loops scalar (it may have to set errno).
void sqrt_in_place(double* d, std::size_t n) {
    std::size_t b = 0;
#if defined(__SSE2__)
    for (; b + 2 <= n; b += 2) _mm_storeu_pd(d + b, _mm_sqrt_pd(_mm_loadu_pd(d + b)));
#endif
    for (; b < n; ++b) d[b] = std::sqrt(d[b]);
}

// out[b] += kernel(d[b]) * s for the spherical and nugget kernels of kernel.hpp, with
// the same operations in the same order; the branches become masks, which the
// compiler does not do by itself for these loops.
void add_spherical(const double* d, double* out, std::size_t n, double s) {
    std::size_t b = 0;
#if defined(__SSE2__)
    const __m128d one = _mm_set1_pd(1.0), c15 = _mm_set1_pd(1.5), half = _mm_set1_pd(0.5), vs = _mm_set1_pd(s);
    for (; b + 2 <= n; b += 2) {
        const __m128d h = _mm_loadu_pd(d + b);
        const __m128d inside =
            _mm_add_pd(_mm_sub_pd(one, _mm_mul_pd(h, c15)), _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(h, half), h), h));
        const __m128d k = _mm_andnot_pd(_mm_cmpgt_pd(h, one), inside);  // h > 1 ? 0 : inside
        _mm_storeu_pd(out + b, _mm_add_pd(_mm_loadu_pd(out + b), _mm_mul_pd(k, vs)));
    }
#endif
    for (; b < n; ++b) out[b] += spherical_value(d[b]) * s;
}

// The nugget kernel reads its distance only through sqrt(d2) < 1e-8, which holds
// exactly when d2 < nugget_d2_limit (sqrt is monotone): the comparison is made on
// the squared distance and no square root is taken.
const double nugget_d2_limit = [] {
    double x = 1e-16;
    while (std::sqrt(x) >= 1e-8) x = std::nextafter(x, 0.0);
    while (std::sqrt(x) < 1e-8) x = std::nextafter(x, 1.0);
    return x;  // the smallest d2 whose root is not below 1e-8
}();

void add_nugget_d2(const double* d2, double* out, std::size_t n, double s) {
    std::size_t b = 0;
#if defined(__SSE2__)
    const __m128d one = _mm_set1_pd(1.0), limit = _mm_set1_pd(nugget_d2_limit), vs = _mm_set1_pd(s);
    for (; b + 2 <= n; b += 2) {
        const __m128d k = _mm_and_pd(_mm_cmplt_pd(_mm_loadu_pd(d2 + b), limit), one);  // h < 1e-8 ? 1 : 0
        _mm_storeu_pd(out + b, _mm_add_pd(_mm_loadu_pd(out + b), _mm_mul_pd(k, vs)));
    }
#endif
    for (; b < n; ++b) out[b] += (d2[b] < nugget_d2_limit ? 1.0 : 0.0) * s;
}

}  // namespace

double BatchCovariance::operator()(const point& h) const {
    double sum = 0.0;
    for (const Term& t : terms_) {
        const double* f = t.f;
        const double u = f[0] * h[0] + f[1] * h[1] + f[2] * h[2];
        const double v = f[3] * h[0] + f[4] * h[1] + f[5] * h[2];
        const double w = f[6] * h[0] + f[7] * h[1] + f[8] * h[2];
        sum += kernel_value(t.shape, t.own, std::sqrt(u * u + v * v + w * w)) * t.sill;
    }
    return sum;
}

// out[b] = cov(h_b) for b < n, the lags given by lag(b, hx, hy, hz).
template <class Lag>
void BatchCovariance::run(std::size_t n, const Lag& lag, double* out, double* d) const {
    for (std::size_t b = 0; b < n; ++b) out[b] = 0.0;
    for (const Term& t : terms_) {
        const double f0 = t.f[0], f1 = t.f[1], f2 = t.f[2], f3 = t.f[3], f4 = t.f[4], f5 = t.f[5], f6 = t.f[6],
                     f7 = t.f[7], f8 = t.f[8];
        for (std::size_t b = 0; b < n; ++b) {
            double hx, hy, hz;
            lag(b, hx, hy, hz);
            const double u = f0 * hx + f1 * hy + f2 * hz;
            const double v = f3 * hx + f4 * hy + f5 * hz;
            const double w = f6 * hx + f7 * hy + f8 * hz;
            d[b] = u * u + v * v + w * w;
        }
        add_term(t, d, out, n);
    }
}

void BatchCovariance::add_term(const Term& t, double* d, double* out, std::size_t n) {
    const double s = t.sill;
    if (t.shape == KernelShape::nugget) {
        add_nugget_d2(d, out, n, s);
        return;
    }
    sqrt_in_place(d, n);
    if (t.shape == KernelShape::spherical)
        add_spherical(d, out, n, s);
    else
        add_scalar_term(t, d, out, n);
}

void BatchCovariance::add_scalar_term(const Term& t, const double* d, double* out, std::size_t n) {
    const double s = t.sill;
    switch (t.shape) {
        case KernelShape::gaussian:
            for (std::size_t b = 0; b < n; ++b) out[b] += gaussian_value(d[b]) * s;
            break;
        case KernelShape::exponential:
            for (std::size_t b = 0; b < n; ++b) out[b] += exponential_value(d[b]) * s;
            break;
        case KernelShape::idw:
            for (std::size_t b = 0; b < n; ++b) out[b] += idw_value(d[b]) * s;
            break;
        default:
            for (std::size_t b = 0; b < n; ++b) out[b] += t.own(d[b]) * s;
            break;
    }
}

namespace {

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX__)
#define GEOVEX_AVX_PAIRS 1
// The same pass four pairs per instruction where the processor has AVX: the same
// operations on each pair (AVX without FMA: no product is fused), so the same bits.
__attribute__((target("avx"))) double add_spherical_pairs_avx(const double* yu, const double* yv, const double* yw,
                                                              std::size_t n, double s, double* pairs) {
    std::size_t k = 0;
    __m256d lo4 = _mm256_set1_pd(std::numeric_limits<double>::infinity()), nan4 = _mm256_setzero_pd();
    double lo = std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t a = 0; a < n; ++a) {
        const double ua = yu[a], va = yv[a], wa = yw[a];
        std::size_t b = a + 1;
        const __m256d pu = _mm256_set1_pd(ua), pv = _mm256_set1_pd(va), pw = _mm256_set1_pd(wa);
        const __m256d one = _mm256_set1_pd(1.0), c15 = _mm256_set1_pd(1.5), half = _mm256_set1_pd(0.5),
                      vs = _mm256_set1_pd(s);
        for (; b + 4 <= n; b += 4, k += 4) {
            const __m256d du = _mm256_sub_pd(_mm256_loadu_pd(yu + b), pu);
            const __m256d dv = _mm256_sub_pd(_mm256_loadu_pd(yv + b), pv);
            const __m256d dw = _mm256_sub_pd(_mm256_loadu_pd(yw + b), pw);
            const __m256d d2 =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(du, du), _mm256_mul_pd(dv, dv)), _mm256_mul_pd(dw, dw));
            lo4 = _mm256_min_pd(lo4, d2);
            nan4 = _mm256_or_pd(nan4, _mm256_cmp_pd(d2, d2, _CMP_UNORD_Q));
            const __m256d h = _mm256_sqrt_pd(d2);
            const __m256d inside = _mm256_add_pd(_mm256_sub_pd(one, _mm256_mul_pd(h, c15)),
                                                 _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(h, half), h), h));
            const __m256d kv = _mm256_andnot_pd(_mm256_cmp_pd(h, one, _CMP_GT_OQ), inside);
            _mm256_storeu_pd(pairs + k, _mm256_add_pd(_mm256_loadu_pd(pairs + k), _mm256_mul_pd(kv, vs)));
        }
        for (; b < n; ++b, ++k) {
            const double du = yu[b] - ua, dv = yv[b] - va, dw = yw[b] - wa;
            const double d2 = du * du + dv * dv + dw * dw;
            lo = std::min(lo, d2);
            nan = nan || std::isnan(d2);
            const double h = std::sqrt(d2);
            pairs[k] += (h > 1.0 ? 0.0 : (1.0 - h * 1.5) + ((h * 0.5) * h) * h) * s;
        }
    }
    if (nan || _mm256_movemask_pd(nan4)) return std::numeric_limits<double>::quiet_NaN();
    double four[4];
    _mm256_storeu_pd(four, lo4);
    return std::min(std::min(lo, std::min(four[0], four[1])), std::min(four[2], four[3]));
}

#endif

// pairs[k] += spherical(|y_b - y_a|) * s over the packed pairs a < b of the mapped
// points y (columns yu, yv, yw): the distance, root and kernel of add_spherical in
// one pass, with the same operations in the same order. Returns the smallest squared
// distance of a pair (NaN when one is NaN).
double add_spherical_pairs(const double* yu, const double* yv, const double* yw, std::size_t n, double s,
                           double* pairs) {
#if defined(GEOVEX_AVX_PAIRS)
    if (cpu_has_avx()) return add_spherical_pairs_avx(yu, yv, yw, n, s, pairs);
#endif
    double lo = std::numeric_limits<double>::infinity();
    bool nan = false;
    std::size_t k = 0;
    for (std::size_t a = 0; a < n; ++a) {
        const double ua = yu[a], va = yv[a], wa = yw[a];
        std::size_t b = a + 1;
#if defined(__SSE2__)
        const __m128d pu = _mm_set1_pd(ua), pv = _mm_set1_pd(va), pw = _mm_set1_pd(wa);
        const __m128d one = _mm_set1_pd(1.0), c15 = _mm_set1_pd(1.5), half = _mm_set1_pd(0.5), vs = _mm_set1_pd(s);
        for (; b + 2 <= n; b += 2, k += 2) {
            const __m128d du = _mm_sub_pd(_mm_loadu_pd(yu + b), pu);
            const __m128d dv = _mm_sub_pd(_mm_loadu_pd(yv + b), pv);
            const __m128d dw = _mm_sub_pd(_mm_loadu_pd(yw + b), pw);
            const __m128d d2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(du, du), _mm_mul_pd(dv, dv)), _mm_mul_pd(dw, dw));
            double two[2];
            _mm_storeu_pd(two, d2);
            lo = std::min(lo, std::min(two[0], two[1]));
            nan = nan || _mm_movemask_pd(_mm_cmpunord_pd(d2, d2));
            const __m128d h = _mm_sqrt_pd(d2);
            const __m128d inside =
                _mm_add_pd(_mm_sub_pd(one, _mm_mul_pd(h, c15)), _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(h, half), h), h));
            const __m128d kv = _mm_andnot_pd(_mm_cmpgt_pd(h, one), inside);
            _mm_storeu_pd(pairs + k, _mm_add_pd(_mm_loadu_pd(pairs + k), _mm_mul_pd(kv, vs)));
        }
#endif
        for (; b < n; ++b, ++k) {
            const double du = yu[b] - ua, dv = yv[b] - va, dw = yw[b] - wa;
            const double d2 = du * du + dv * dv + dw * dw;
            lo = std::min(lo, d2);
            nan = nan || std::isnan(d2);
            pairs[k] += spherical_value(std::sqrt(d2)) * s;
        }
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : lo;
}

// Squared distances of the packed pairs a < b of the mapped points.
void pair_d2(const double* __restrict yu, const double* __restrict yv, const double* __restrict yw, std::size_t n,
             double* __restrict d) {
    std::size_t k = 0;
    for (std::size_t a = 0; a < n; ++a) {
        const double ua = yu[a], va = yv[a], wa = yw[a];
        for (std::size_t b = a + 1; b < n; ++b, ++k) {
            const double du = yu[b] - ua, dv = yv[b] - va, dw = yw[b] - wa;
            d[k] = du * du + dv * dv + dw * dw;
        }
    }
}

// The smallest of d[0 … m), NaN when one is NaN (so that a NaN is never passed over).
double smallest(const double* d, std::size_t m) {
    std::size_t k = 0;
    double low = std::numeric_limits<double>::infinity();
#if defined(__SSE2__)
    __m128d lo = _mm_set1_pd(low), nan = _mm_setzero_pd();
    for (; k + 2 <= m; k += 2) {
        const __m128d v = _mm_loadu_pd(d + k);
        lo = _mm_min_pd(lo, v);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(v, v));
    }
    if (_mm_movemask_pd(nan)) return std::numeric_limits<double>::quiet_NaN();
    double pair[2];
    _mm_storeu_pd(pair, lo);
    low = std::min(pair[0], pair[1]);
#endif
    for (; k < m; ++k) {
        if (std::isnan(d[k])) return d[k];
        low = std::min(low, d[k]);
    }
    return low;
}

}  // namespace

void BatchCovariance::system(const PointColumns& x, const point& t, double* pairs, double* rhs,
                             SystemScratch& w) const {
    const std::size_t n = x.size();
    const std::size_t m = n * (n - (n > 0 ? 1 : 0)) / 2;
    w.y.resize(3 * n);
    w.d.resize(m > n ? m : n);
    double* d = w.d.data();
    from(t, x, 0, n, rhs, d);
    for (std::size_t k = 0; k < m; ++k) pairs[k] = 0.0;
    const double* px = x.x.data();
    const double* py = x.y.data();
    const double* pz = x.z.data();
    double* yu = w.y.data();
    double* yv = yu + n;
    double* yw = yv + n;
    // The points are moved to the first of them, not to t: the pairs then do not depend
    // on the target, so a system factorised for one target is, bit for bit, the one
    // any other target with the same neighbours would factorise.
    const double ox = n > 0 ? px[0] : 0.0, oy = n > 0 ? py[0] : 0.0, oz = n > 0 ? pz[0] : 0.0;
    // Set once a spherical term has shown that no pair is within any nugget's reach.
    bool nugget_free = false;
    for (const Term& term : terms_) {
        const double* f = term.f;
        if (term.shape == KernelShape::nugget && std::isfinite(term.sill) && nugget_free) continue;
        for (std::size_t a = 0; a < n; ++a) {
            const double hx = px[a] - ox, hy = py[a] - oy, hz = pz[a] - oz;
            yu[a] = f[0] * hx + f[1] * hy + f[2] * hz;
            yv[a] = f[3] * hx + f[4] * hy + f[5] * hz;
            yw[a] = f[6] * hx + f[7] * hy + f[8] * hz;
        }
        if (term.shape == KernelShape::spherical) {
            const double lo = add_spherical_pairs(yu, yv, yw, n, term.sill, pairs);
            if (lo >= term.nugget_gap2) nugget_free = true;  // false for NaN
            continue;
        }
        pair_d2(yu, yv, yw, n, d);
        if (term.shape == KernelShape::nugget && std::isfinite(term.sill)) {
            // A nugget adds to the pairs closer than 1e-8 only. Those are found through
            // the mapped points with a wide margin for their rounding and tested on the
            // exact lag x_a - x_b, mapped as evaluate() maps it; the others would add
            // 0 × sill, which changes no sum (but the sign of a zero).
            if (smallest(d, m) >= nugget_screen_d2) continue;
            std::size_t k = 0;
            for (std::size_t a = 0; a < n; ++a) {
                for (std::size_t b = a + 1; b < n; ++b, ++k) {
                    if (d[k] >= nugget_screen_d2) continue;
                    const double hx = px[a] - px[b], hy = py[a] - py[b], hz = pz[a] - pz[b];
                    const double u = f[0] * hx + f[1] * hy + f[2] * hz;
                    const double v = f[3] * hx + f[4] * hy + f[5] * hz;
                    const double q = f[6] * hx + f[7] * hy + f[8] * hz;
                    pairs[k] += (u * u + v * v + q * q < nugget_d2_limit ? 1.0 : 0.0) * term.sill;
                }
            }
            continue;
        }
        if (term.shape == KernelShape::nugget) {
            // A sill that is not finite: every pair as evaluate() takes it.
            std::size_t k = 0;
            for (std::size_t a = 0; a < n; ++a) {
                for (std::size_t b = a + 1; b < n; ++b, ++k) {
                    const double hx = px[a] - px[b], hy = py[a] - py[b], hz = pz[a] - pz[b];
                    const double u = f[0] * hx + f[1] * hy + f[2] * hz;
                    const double v = f[3] * hx + f[4] * hy + f[5] * hz;
                    const double q = f[6] * hx + f[7] * hy + f[8] * hz;
                    d[k] = u * u + v * v + q * q;
                }
            }
        }
        add_term(term, d, pairs, m);
    }
}

#if defined(GEOVEX_AVX_PAIRS)
namespace {

// sqrt_in_place, add_spherical and add_nugget_d2 four values per instruction: the same
// operations on each value, so the same bits.
__attribute__((target("avx"))) void sqrt_in_place_avx(double* d, std::size_t n) {
    std::size_t b = 0;
    for (; b + 4 <= n; b += 4) _mm256_storeu_pd(d + b, _mm256_sqrt_pd(_mm256_loadu_pd(d + b)));
    for (; b < n; ++b) d[b] = std::sqrt(d[b]);
}

__attribute__((target("avx"))) void add_spherical_avx(const double* d, double* out, std::size_t n, double s) {
    std::size_t b = 0;
    const __m256d one = _mm256_set1_pd(1.0), c15 = _mm256_set1_pd(1.5), half = _mm256_set1_pd(0.5),
                  vs = _mm256_set1_pd(s);
    for (; b + 4 <= n; b += 4) {
        const __m256d h = _mm256_loadu_pd(d + b);
        const __m256d inside = _mm256_add_pd(_mm256_sub_pd(one, _mm256_mul_pd(h, c15)),
                                             _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(h, half), h), h));
        const __m256d k = _mm256_andnot_pd(_mm256_cmp_pd(h, one, _CMP_GT_OQ), inside);  // h > 1 ? 0 : inside
        _mm256_storeu_pd(out + b, _mm256_add_pd(_mm256_loadu_pd(out + b), _mm256_mul_pd(k, vs)));
    }
    for (; b < n; ++b) out[b] += spherical_value(d[b]) * s;
}

__attribute__((target("avx"))) void add_nugget_d2_avx(const double* d2, double* out, std::size_t n, double s) {
    std::size_t b = 0;
    const __m256d one = _mm256_set1_pd(1.0), limit = _mm256_set1_pd(nugget_d2_limit), vs = _mm256_set1_pd(s);
    for (; b + 4 <= n; b += 4) {
        const __m256d k = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(d2 + b), limit, _CMP_LT_OQ), one);
        _mm256_storeu_pd(out + b, _mm256_add_pd(_mm256_loadu_pd(out + b), _mm256_mul_pd(k, vs)));
    }
    for (; b < n; ++b) out[b] += (d2[b] < nugget_d2_limit ? 1.0 : 0.0) * s;
}

}  // namespace

// run() for the lags p - q_b, with the same operations on each lag.
__attribute__((target("avx"))) void BatchCovariance::from_avx(const point& p, const PointColumns& q,
                                                              std::size_t first, std::size_t last, double* out,
                                                              double* d) const {
    const std::size_t n = last > first ? last - first : 0;
    const double* __restrict qx = q.x.data() + first;
    const double* __restrict qy = q.y.data() + first;
    const double* __restrict qz = q.z.data() + first;
    const double px = p[0], py = p[1], pz = p[2];
    for (std::size_t b = 0; b < n; ++b) out[b] = 0.0;
    for (const Term& t : terms_) {
        const double f0 = t.f[0], f1 = t.f[1], f2 = t.f[2], f3 = t.f[3], f4 = t.f[4], f5 = t.f[5], f6 = t.f[6],
                     f7 = t.f[7], f8 = t.f[8];
        for (std::size_t b = 0; b < n; ++b) {
            const double hx = px - qx[b], hy = py - qy[b], hz = pz - qz[b];
            const double u = f0 * hx + f1 * hy + f2 * hz;
            const double v = f3 * hx + f4 * hy + f5 * hz;
            const double w = f6 * hx + f7 * hy + f8 * hz;
            d[b] = u * u + v * v + w * w;
        }
        if (t.shape == KernelShape::nugget) {
            add_nugget_d2_avx(d, out, n, t.sill);
            continue;
        }
        sqrt_in_place_avx(d, n);
        if (t.shape == KernelShape::spherical)
            add_spherical_avx(d, out, n, t.sill);
        else
            add_scalar_term(t, d, out, n);
    }
}
#endif

void BatchCovariance::from(const point& p, const PointColumns& q, std::size_t first, std::size_t last, double* out,
                           double* scratch) const {
#if defined(GEOVEX_AVX_PAIRS)
    if (cpu_has_avx()) {
        from_avx(p, q, first, last, out, scratch);
        return;
    }
#endif
    const double* qx = q.x.data() + first;
    const double* qy = q.y.data() + first;
    const double* qz = q.z.data() + first;
    const double px = p[0], py = p[1], pz = p[2];
    run(
        last > first ? last - first : 0,
        [=](std::size_t b, double& hx, double& hy, double& hz) {
            hx = px - qx[b];
            hy = py - qy[b];
            hz = pz - qz[b];
        },
        out, scratch);
}

void BatchCovariance::evaluate(const PointColumns& h, double* out, double* scratch) const {
    const double* x = h.x.data();
    const double* y = h.y.data();
    const double* z = h.z.data();
    run(
        h.size(),
        [=](std::size_t b, double& hx, double& hy, double& hz) {
            hx = x[b];
            hy = y[b];
            hz = z[b];
        },
        out, scratch);
}

}  // namespace geovex
