#pragma once
// Covariance functions built straight from parameters (ranges, angles in radians,
// sills or weights) for the model fits, over a scalar type T: double, or
// ceres::Jet<double, 7> for automatic derivatives (declared in cov_functions_jet.hpp,
// which keeps Ceres out of every translation unit that does not need it).
#include <Eigen/Core>
#include <array>
#include <functional>
#include <vector>

#include "covariance/covariance.hpp"

namespace geovex {

template <class T>
using vec3 = Eigen::Matrix<T, 3, 1>;
template <class T>
using mat3 = Eigen::Matrix<T, 3, 3>;
template <class T>
using cov_function_t = std::function<T(const vec3<T>&)>;
template <class T>
using kernel_t = std::function<T(const T&)>;

template <class T>
struct generic_cov_structure {
    Covariance::Type type;
    // sill (or unnormalised weight), r1, r2, r3, angle1, angle2, angle3
    std::array<T, 7> params;

    generic_cov_structure() : type(Covariance::Type::Nugget) { params.fill(T(0.0)); }
    generic_cov_structure(Covariance::Type type_, const std::array<T, 7>& params_)
        : type(type_), params(params_) {}
    generic_cov_structure(Covariance::Type type_, const T* params_) : type(type_) {
        for (int i = 0; i < 7; ++i) params[i] = params_[i];
    }
};

// Forward anisotropy matrix diag(1/r1, 1/r2, 1/r3)·Rx(angle3)·Ry(angle2)·Rz(angle1);
// ranges <= 1e-30 count as 1.
template <class T>
mat3<T> create_anisotropy_matrix(T r1, T r2, T r3, const T& angle1, const T& angle2, const T& angle3);

// Kernels of this path: the nugget (and any unknown type) switches at 1e-30.
template <class T>
kernel_t<T> create_cov_kernel(Covariance::Type type);

// h -> sill × kernel(|M·h|).
template <class T>
cov_function_t<T> create_cov(const Covariance::Type& type, const T& sill, const T& r1, const T& r2, const T& r3,
                             const T& angle1, const T& angle2, const T& angle3);

// Σ structures + (nugget when |h| < 1e-10, else 0), the nugget term last.
template <class T>
cov_function_t<T> create_nested_cov(const std::vector<generic_cov_structure<T>>& structures, T nugget);

// Flat layout: 7 entries per structure (weight, r1, r2, r3, angle1, angle2, angle3)
// then the nugget weight; weights are normalised to sum to 1.
template <class T>
cov_function_t<T> create_nested_cov_from_params(const Covariance::Type& type, int n, const T* params);

extern template mat3<double> create_anisotropy_matrix<double>(double, double, double, const double&,
                                                              const double&, const double&);
extern template kernel_t<double> create_cov_kernel<double>(Covariance::Type);
extern template cov_function_t<double> create_cov<double>(const Covariance::Type&, const double&, const double&,
                                                          const double&, const double&, const double&,
                                                          const double&, const double&);
extern template cov_function_t<double> create_nested_cov<double>(
    const std::vector<generic_cov_structure<double>>&, double);
extern template cov_function_t<double> create_nested_cov_from_params<double>(const Covariance::Type&, int,
                                                                             const double*);

}  // namespace geovex
