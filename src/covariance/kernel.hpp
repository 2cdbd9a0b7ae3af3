#pragma once
// Kernels: functions of a scaled distance (1 = one range) to a correlation value.
#include <cmath>
#include <functional>

namespace geovex {

using Kernel = std::function<double(double)>;

// The formulas, shared by every path that evaluates a known kernel inline.
// Thresholds compare strictly; negative distances are not folded.
inline double spherical_value(double h) { return h > 1.0 ? 0.0 : (1.0 - h * 1.5) + ((h * 0.5) * h) * h; }
inline double gaussian_value(double h) { return std::exp((h * (-3.0)) * h); }
inline double exponential_value(double h) { return std::exp(h * (-3.0)); }
inline double nugget_value(double h) { return h < 1e-8 ? 1.0 : 0.0; }
inline double idw_value(double h) { return h < 1e-6 ? 1000000.0 : 1.0 / (h * h); }

// The stateless kernel functions that Kernel objects wrap. Their addresses identify
// the kernel a Kernel object holds (see kernel_shape).
double spherical_kernel(double h);
double gaussian_kernel(double h);
double exponential_kernel(double h);
double nugget_kernel(double h);
double idw_kernel(double h);

// Which known kernel a Kernel object holds; `other` for anything else (including
// an empty object), which must then be called through the object itself.
enum class KernelShape { spherical, gaussian, exponential, nugget, idw, other };

KernelShape kernel_shape(const Kernel& k);

// Inline value of a known kernel; not meaningful for KernelShape::other.
inline double known_kernel_value(KernelShape s, double h) {
    switch (s) {
        case KernelShape::spherical: return spherical_value(h);
        case KernelShape::gaussian: return gaussian_value(h);
        case KernelShape::exponential: return exponential_value(h);
        case KernelShape::nugget: return nugget_value(h);
        default: return idw_value(h);
    }
}

}  // namespace geovex
