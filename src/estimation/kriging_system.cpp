/*
 * Subtracts a matrix product from a block of right-hand rows, R -= B·P, where P and R are stored
 * row by row with 16 doubles to a row. panel_update is the entry point and hands the whole block
 * to one of two kernels, chosen by what the build targets and what the processor supports. Both
 * kernels keep one row of R in registers while they run through the rows of P, and neither holds
 * state between calls.
 */
#include "estimation/kriging_system.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "module/cpu.hpp"

namespace geovex {
namespace detail {

namespace {

constexpr std::size_t W = SharedKriging::width;
// Sixteen doubles fill eight SSE2 registers or four AVX ones, and the kernels spell these out by
// hand, so another width needs them rewritten.
static_assert(W == 16, "the kernels below hold a row of 16 columns in registers");

// Row r of R loses the sum over j of B[r·w + j] times row j of P. With w = 2 and coefficients 2
// and 3, each entry becomes R − 2·P0 − 3·P1. R must not overlap B or P, since finished rows are
// stored while later ones still read both. With w = 0, R keeps its values.
void panel_update_sse2(const double* B, std::size_t rows, std::size_t w, const double* P, double* R) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* li = B + r * w;
        double* vi = R + r * W;
#if defined(__SSE2__)
        __m128d a0 = _mm_loadu_pd(vi), a1 = _mm_loadu_pd(vi + 2), a2 = _mm_loadu_pd(vi + 4),
                a3 = _mm_loadu_pd(vi + 6), a4 = _mm_loadu_pd(vi + 8), a5 = _mm_loadu_pd(vi + 10),
                a6 = _mm_loadu_pd(vi + 12), a7 = _mm_loadu_pd(vi + 14);
        // The products are subtracted one by one in ascending j; another order or grouping could
        // change the rounding.
        for (std::size_t j = 0; j < w; ++j) {
            const __m128d l = _mm_set1_pd(li[j]);
            const double* vj = P + j * W;
            a0 = _mm_sub_pd(a0, _mm_mul_pd(l, _mm_loadu_pd(vj)));
            a1 = _mm_sub_pd(a1, _mm_mul_pd(l, _mm_loadu_pd(vj + 2)));
            a2 = _mm_sub_pd(a2, _mm_mul_pd(l, _mm_loadu_pd(vj + 4)));
            a3 = _mm_sub_pd(a3, _mm_mul_pd(l, _mm_loadu_pd(vj + 6)));
            a4 = _mm_sub_pd(a4, _mm_mul_pd(l, _mm_loadu_pd(vj + 8)));
            a5 = _mm_sub_pd(a5, _mm_mul_pd(l, _mm_loadu_pd(vj + 10)));
            a6 = _mm_sub_pd(a6, _mm_mul_pd(l, _mm_loadu_pd(vj + 12)));
            a7 = _mm_sub_pd(a7, _mm_mul_pd(l, _mm_loadu_pd(vj + 14)));
        }
        _mm_storeu_pd(vi, a0);
        _mm_storeu_pd(vi + 2, a1);
        _mm_storeu_pd(vi + 4, a2);
        _mm_storeu_pd(vi + 6, a3);
        _mm_storeu_pd(vi + 8, a4);
        _mm_storeu_pd(vi + 10, a5);
        _mm_storeu_pd(vi + 12, a6);
        _mm_storeu_pd(vi + 14, a7);
#else
        for (std::size_t j = 0; j < w; ++j) {
            const double lij = li[j];
            const double* vj = P + j * W;
            for (std::size_t b = 0; b < W; ++b) vi[b] -= lij * vj[b];
        }
#endif
    }
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX__)
// Defined when the build does not itself enable AVX: the target attribute then lets this one
// function use it.
#define GEOVEX_AVX_PANEL 1
// AVX without FMA: each product is rounded, then subtracted, as in the SSE2 kernel.
__attribute__((target("avx"))) void panel_update_avx(const double* B, std::size_t rows, std::size_t w,
                                                     const double* P, double* R) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* li = B + r * w;
        double* vi = R + r * W;
        __m256d a0 = _mm256_loadu_pd(vi), a1 = _mm256_loadu_pd(vi + 4), a2 = _mm256_loadu_pd(vi + 8),
                a3 = _mm256_loadu_pd(vi + 12);
        for (std::size_t j = 0; j < w; ++j) {
            const __m256d l = _mm256_set1_pd(li[j]);
            const double* vj = P + j * W;
            a0 = _mm256_sub_pd(a0, _mm256_mul_pd(l, _mm256_loadu_pd(vj)));
            a1 = _mm256_sub_pd(a1, _mm256_mul_pd(l, _mm256_loadu_pd(vj + 4)));
            a2 = _mm256_sub_pd(a2, _mm256_mul_pd(l, _mm256_loadu_pd(vj + 8)));
            a3 = _mm256_sub_pd(a3, _mm256_mul_pd(l, _mm256_loadu_pd(vj + 12)));
        }
        _mm256_storeu_pd(vi, a0);
        _mm256_storeu_pd(vi + 4, a1);
        _mm256_storeu_pd(vi + 8, a2);
        _mm256_storeu_pd(vi + 12, a3);
    }
}

#endif

}  // namespace

void panel_update(const double* B, std::size_t rows, std::size_t w, const double* P, double* R) {
#if defined(GEOVEX_AVX_PANEL)
    // The test has to precede the call, because AVX instructions fault on a processor without
    // them.
    if (cpu_has_avx()) {
        panel_update_avx(B, rows, w, P, R);
        return;
    }
#endif
    panel_update_sse2(B, rows, w, P, R);
}

}  // namespace detail
}  // namespace geovex
