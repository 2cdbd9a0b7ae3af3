/*
 * Links the ways a covariance kernel can be named: a type value, a text name, a function and a
 * recognised shape. The factories pair a type with its kernel function, and kernel_shape later
 * recovers the shape by comparing function addresses. Text and type conversions fall back to
 * nugget for anything unknown, while an unknown kernel is reported as other.
 */
#include "covariance/covariance.hpp"

#include <ostream>

namespace geovex {

// These named functions give each kernel one address to store and compare; the formulas live in
// the *_value functions they forward to.
double spherical_kernel(double h) { return spherical_value(h); }
double gaussian_kernel(double h) { return gaussian_value(h); }
double exponential_kernel(double h) { return exponential_value(h); }
double nugget_kernel(double h) { return nugget_value(h); }
double idw_kernel(double h) { return idw_value(h); }

// target returns null unless the stored callable is exactly a double (*)(double). A lambda, or a
// functor that computes the same values, is therefore reported as other, as is an empty Kernel.
KernelShape kernel_shape(const Kernel& k) {
    using fn = double (*)(double);
    const fn* f = k.target<fn>();
    if (f == nullptr || *f == nullptr) return KernelShape::other;
    if (*f == &spherical_kernel) return KernelShape::spherical;
    if (*f == &gaussian_kernel) return KernelShape::gaussian;
    if (*f == &exponential_kernel) return KernelShape::exponential;
    if (*f == &nugget_kernel) return KernelShape::nugget;
    if (*f == &idw_kernel) return KernelShape::idw;
    return KernelShape::other;
}

Covariance Covariance::spherical(double sill, const Ellipsoid& ellipsoid) {
    return Covariance(Type::Spherical, sill, ellipsoid, Kernel(&spherical_kernel));
}

Covariance Covariance::gaussian(double sill, const Ellipsoid& ellipsoid) {
    return Covariance(Type::Gaussian, sill, ellipsoid, Kernel(&gaussian_kernel));
}

Covariance Covariance::exponential(double sill, const Ellipsoid& ellipsoid) {
    return Covariance(Type::Exponential, sill, ellipsoid, Kernel(&exponential_kernel));
}

Covariance Covariance::nugget(double sill) {
    // A unit ellipsoid is a pure rotation, so the kernel sees the plain lag length.
    return Covariance(Type::Nugget, sill, Ellipsoid(1.0, 1.0, 1.0, 0.0, 0.0, 0.0), Kernel(&nugget_kernel));
}

// Matching is exact and case-sensitive, and an unknown name does not throw: "Spherical" gives
// Nugget.
Covariance::Type parse_cov_type(const std::string& name) {
    if (name == "spherical") return Covariance::Type::Spherical;
    if (name == "gaussian") return Covariance::Type::Gaussian;
    if (name == "exponential") return Covariance::Type::Exponential;
    if (name == "idw") return Covariance::Type::IDW;
    return Covariance::Type::Nugget;
}

std::string cov_type_name(Covariance::Type type) {
    // The switch works on the integer because a Type may hold a value outside the enumerators; 9,
    // for example, prints as nugget.
    switch (static_cast<std::int32_t>(type)) {
        case 1: return "spherical";
        case 2: return "gaussian";
        case 3: return "exponential";
        case 5: return "idw";
        default: return "nugget";
    }
}

// Returns plain function pointers, so kernel_shape recognises the result.
Kernel kernel_from_type(Covariance::Type type) {
    switch (static_cast<std::int32_t>(type)) {
        case 1: return Kernel(&spherical_kernel);
        case 2: return Kernel(&gaussian_kernel);
        case 3: return Kernel(&exponential_kernel);
        case 5: return Kernel(&idw_kernel);
        default: return Kernel(&nugget_kernel);
    }
}

std::ostream& operator<<(std::ostream& os, const Covariance& cov) {
    os << "{" << "sill:" << cov.sill << "," << "anisotropy:" << cov.anisotropy << "," << "type:"
       << cov_type_name(cov.type) << "}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const std::vector<Covariance>& covs) {
    os << "[";
    // Every element is followed by a comma, the last one included, and an empty list prints as [].
    for (const auto& c : covs) os << c << ",";
    os << "]";
    return os;
}

}  // namespace geovex
