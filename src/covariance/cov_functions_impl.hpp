/*
 * Turns plain parameters into callable covariance functions for a scalar type T. The parameters
 * are first reduced to a matrix and a sill per structure; each call then scales the lag, takes its
 * length and applies the kernel. Nested models sum such structures and add a nugget judged on the
 * unscaled lag. Branches look at the value part of T alone, while the arithmetic stays in T so
 * that derivatives pass through.
 */
#pragma once
// Template bodies of cov_functions.hpp; included only by the translation units that
// instantiate them (one per scalar type).
#include <cmath>
#include <utility>

#include "covariance/cov_functions.hpp"

namespace geovex {
namespace detail {

// Threshold tests look at the value part only (a Jet's derivative parts never
// choose a branch).
template <class T>
struct value_part {
    // The general case reads the member a, which is where ceres::Jet keeps its value.
    static double get(const T& x) { return x.a; }
};
template <>
struct value_part<double> {
    static double get(double x) { return x; }
};

template <class T>
double value_of(const T& x) {
    return value_part<T>::get(x);
}

// The using declaration with an unqualified exp lets double use std::exp and a Jet find the Ceres
// overload by argument lookup. Type 1 at h = 0.5 gives 1 - 0.75 + 0.0625 = 0.3125.
template <class T>
T kernel_value(std::int32_t type, const T& h) {
    using std::exp;
    switch (type) {
        case 1:
            // Past the range the result is a constant, so its derivatives are zero as well. At h =
            // 1 the polynomial gives 1 - 1.5 + 0.5 = 0, so the two branches meet.
            if (value_of(h) > 1.0) return T(0.0);
            return (T(1.0) - h * 1.5) + ((h * 0.5) * h) * h;
        case 2: return exp((h * (-3.0)) * h);
        case 3: return exp(h * (-3.0));
        case 5:
            if (value_of(h) < 1e-6) return T(1000000.0);
            return T(1.0) / (h * h);
        default: return value_of(h) < 1e-30 ? T(1.0) : T(0.0);
    }
}

// A replaced range is the constant 1, so it also loses its derivative parts and a fit sees no
// slope for it.
template <class T>
T clean_range(const T& r) {
    return value_of(r) <= 1e-30 ? T(1.0) : r;
}

template <class T>
T sum_of_squares(const T& x, const T& y, const T& z) {
    return x * x + y * y + z * z;
}

// One structure with everything that depends only on the parameters computed once.
template <class T>
struct single_cov {
    std::int32_t type;
    mat3<T> M;
    T sill;

    // Example: type 1, sill 2, ranges 50 and zero angles. The lag (25, 0, 0) scales to length 0.5,
    // the kernel gives 0.3125 and the result is 0.625.
    T operator()(const vec3<T>& h) const {
        using std::sqrt;
        const T x = M(0, 0) * h[0] + M(0, 1) * h[1] + M(0, 2) * h[2];
        const T y = M(1, 0) * h[0] + M(1, 1) * h[1] + M(1, 2) * h[2];
        const T z = M(2, 0) * h[0] + M(2, 1) * h[1] + M(2, 2) * h[2];
        // At the zero lag the length is 0 whatever the parameters, so its derivatives
        // are 0; the square root's own derivative there (1 / 0) would turn them into NaN.
        const T d2 = sum_of_squares(x, y, z);
        const T len = value_of(d2) == 0.0 ? T(0.0) : T(sqrt(d2));
        return sill * kernel_value<T>(type, len);
    }
};

template <class T>
single_cov<T> make_single_cov(Covariance::Type type, const T& sill, const T& r1, const T& r2, const T& r3,
                              const T& angle1, const T& angle2, const T& angle3) {
    // Aggregate initialisation follows the member order type, M, sill; reordering the members
    // would break this line.
    return single_cov<T>{static_cast<std::int32_t>(type), create_anisotropy_matrix<T>(r1, r2, r3, angle1, angle2, angle3),
                         sill};
}

template <class T>
struct nested_cov {
    std::vector<single_cov<T>> terms;
    T nugget;

    T operator()(const vec3<T>& h) const {
        using std::sqrt;
        T sum(0.0);
        for (const auto& t : terms) sum = sum + t(h);
        // This length uses the raw lag, so ranges and angles do not move the nugget threshold. It
        // feeds the comparison alone and its derivatives never reach the result.
        const T len = sqrt(sum_of_squares(h[0], h[1], h[2]));
        return sum + (value_of(len) < 1e-10 ? nugget : T(0.0));
    }
};

}  // namespace detail

template <class T>
mat3<T> create_anisotropy_matrix(T r1, T r2, T r3, const T& angle1, const T& angle2, const T& angle3) {
    using std::cos;
    using std::sin;
    // Cleaning must come before the divisions below, where each row is divided by its own range.
    // With zero angles the matrix is diag(1/r1, 1/r2, 1/r3).
    r1 = detail::clean_range(r1);
    r2 = detail::clean_range(r2);
    r3 = detail::clean_range(r3);
    const T ca = cos(angle1), sa = sin(angle1);
    const T cb = cos(angle2), sb = sin(angle2);
    const T cg = cos(angle3), sg = sin(angle3);
    mat3<T> M;
    M(0, 0) = (ca * cb) / r1;
    M(0, 1) = (sa * cb) / r1;
    M(0, 2) = (-sb) / r1;
    M(1, 0) = (sg * sb * ca - cg * sa) / r2;
    M(1, 1) = (sg * sb * sa + cg * ca) / r2;
    M(1, 2) = (sg * cb) / r2;
    M(2, 0) = (cg * sb * ca + sg * sa) / r3;
    M(2, 1) = (cg * sb * sa - sg * ca) / r3;
    M(2, 2) = (cg * cb) / r3;
    return M;
}

template <class T>
kernel_t<T> create_cov_kernel(Covariance::Type type) {
    const std::int32_t t = static_cast<std::int32_t>(type);
    return [t](const T& h) { return detail::kernel_value<T>(t, h); };
}

template <class T>
cov_function_t<T> create_cov(const Covariance::Type& type, const T& sill, const T& r1, const T& r2, const T& r3,
                             const T& angle1, const T& angle2, const T& angle3) {
    return cov_function_t<T>(detail::make_single_cov<T>(type, sill, r1, r2, r3, angle1, angle2, angle3));
}

template <class T>
cov_function_t<T> create_nested_cov(const std::vector<generic_cov_structure<T>>& structures, T nugget) {
    detail::nested_cov<T> f;
    f.terms.reserve(structures.size());
    for (const auto& s : structures) {
        const auto& p = s.params;
        // Entries are passed in the params order: sill, three ranges, three angles.
        f.terms.push_back(detail::make_single_cov<T>(s.type, p[0], p[1], p[2], p[3], p[4], p[5], p[6]));
    }
    f.nugget = std::move(nugget);
    return cov_function_t<T>(std::move(f));
}

// params must hold 7 * n + 1 entries. For n = 2 the weights sit at 0 and 7 and the nugget at 14;
// weights 1 and 2 with nugget 1 become 0.25, 0.5 and 0.25. All structures share one type. With n
// <= 0 the nugget is read from index 0.
template <class T>
cov_function_t<T> create_nested_cov_from_params(const Covariance::Type& type, int n, const T* params) {
    const int count = n > 0 ? n : 0;
    T total = params[7 * count];
    for (int k = 0; k < count; ++k) total = total + params[7 * k];
    std::vector<generic_cov_structure<T>> structures;
    structures.reserve(count);
    for (int k = 0; k < count; ++k) {
        generic_cov_structure<T> s(type, params + 7 * k);
        // The constructor copied the raw weight, so it is overwritten with the normalised one.
        // Dividing in T keeps the dependence on the other weights in the derivatives.
        s.params[0] = params[7 * k] / total;
        structures.push_back(s);
    }
    return create_nested_cov<T>(structures, params[7 * count] / total);
}

}  // namespace geovex
