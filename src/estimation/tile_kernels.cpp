#include "estimation/tile_kernels.hpp"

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
namespace tiles {

namespace {

// Every function of a width lives in an unnamed namespace with internal linkage, so
// that no copy compiled for AVX2 can stand in for the base one at link time.

// The vector operations the kernels are written in, four doubles at a time with fused
// multiply-adds; `QUALIFIERS` go in front of each.
#define GEOVEX_AVX2_OPERATIONS(QUALIFIERS)                                             \
    using V = __m256d;                                                                 \
    constexpr std::size_t L = 4;                                                       \
    QUALIFIERS V load(const double* p) { return _mm256_loadu_pd(p); }                  \
    QUALIFIERS void store(double* p, V v) { _mm256_storeu_pd(p, v); }                  \
    QUALIFIERS V bcast(const double* p) { return _mm256_broadcast_sd(p); }             \
    QUALIFIERS V set1(double x) { return _mm256_set1_pd(x); }                          \
    QUALIFIERS V fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }           \
    QUALIFIERS V div(V a, V b) { return _mm256_div_pd(a, b); }                         \
    QUALIFIERS double fnmadd1(double a, double b, double c) {                          \
        return _mm_cvtsd_f64(_mm_fnmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c))); \
    }

// The width the module is built for: SSE2 on generic x86-64 (AVX2 with fused
// multiply-adds where the build itself targets them, one value at a time elsewhere).
namespace base {
#define GEOVEX_TILE_TARGET
#if defined(__AVX2__) && defined(__FMA__)
#define GEOVEX_BASE_IS_AVX2 1
GEOVEX_AVX2_OPERATIONS(inline)
#elif defined(__SSE2__)
using V = __m128d;
constexpr std::size_t L = 2;
inline V load(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, V v) { _mm_storeu_pd(p, v); }
inline V bcast(const double* p) { return _mm_set1_pd(*p); }
inline V set1(double x) { return _mm_set1_pd(x); }
inline V fnmadd(V a, V b, V c) { return _mm_sub_pd(c, _mm_mul_pd(a, b)); }
inline V div(V a, V b) { return _mm_div_pd(a, b); }
inline double fnmadd1(double a, double b, double c) { return c - a * b; }
#else
using V = double;
constexpr std::size_t L = 1;
inline V load(const double* p) { return *p; }
inline void store(double* p, V v) { *p = v; }
inline V bcast(const double* p) { return *p; }
inline V set1(double x) { return x; }
inline V fnmadd(V a, V b, V c) { return c - a * b; }
inline V div(V a, V b) { return a / b; }
inline double fnmadd1(double a, double b, double c) { return c - a * b; }
#endif
#include "estimation/tile_kernels_body.inc"
#undef GEOVEX_TILE_TARGET
}  // namespace base

#if defined(__GNUC__) && defined(__x86_64__) && !defined(GEOVEX_BASE_IS_AVX2)
#define GEOVEX_AVX2_TILES 1
namespace avx2 {
#define GEOVEX_TILE_TARGET __attribute__((target("avx2,fma")))
GEOVEX_AVX2_OPERATIONS(__attribute__((target("avx2,fma"), always_inline)) inline)
#include "estimation/tile_kernels_body.inc"
#undef GEOVEX_TILE_TARGET
}  // namespace avx2
#endif

}  // namespace

const Kernels& base_kernels() { return base::table; }

const Kernels& kernels() {
#if defined(GEOVEX_AVX2_TILES)
    static const Kernels& chosen = cpu_has_avx2_fma() ? avx2::table : base::table;
    return chosen;
#else
    return base::table;
#endif
}

}  // namespace tiles
}  // namespace geovex
