#pragma once
// What the processor offers beyond the instructions the module is built for, for the
// kernels that pick a wider variant at run time.

namespace geovex {

#if defined(__GNUC__) && defined(__x86_64__)
// Whether AVX instructions may run here (asked once).
inline bool cpu_has_avx() {
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
}

// Whether AVX2 and fused multiply-adds may run here (asked once).
inline bool cpu_has_avx2_fma() {
    static const bool avx2_fma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return avx2_fma;
}
#endif

}  // namespace geovex
