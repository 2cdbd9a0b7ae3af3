#pragma once
// One covariance structure: a kernel, a sill and an anisotropy ellipsoid. A list of
// structures (usually ending with a nugget) is a nested covariance model.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "covariance/kernel.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// Length of F·h, summed as x² + y² + z²; every evaluation path uses this one form so
// that a structure and a nested computer give identical terms.
inline double scaled_distance(const matrix3& F, const point& h) {
    const double x = F(0, 0) * h[0] + F(0, 1) * h[1] + F(0, 2) * h[2];
    const double y = F(1, 0) * h[0] + F(1, 1) * h[1] + F(1, 2) * h[2];
    const double z = F(2, 0) * h[0] + F(2, 1) * h[1] + F(2, 2) * h[2];
    return std::sqrt(x * x + y * y + z * z);
}

class Covariance {
public:
    // Any value outside 1, 2, 3 and 5 reads as nugget wherever a type maps to behaviour.
    enum class Type : std::int32_t { Spherical = 1, Gaussian = 2, Exponential = 3, Nugget = 4, IDW = 5 };

    Type type;
    double sill;
    Ellipsoid anisotropy;
    Kernel kernel;

    Covariance(Type type_, double sill_, const Ellipsoid& anisotropy_, const Kernel& kernel_)
        : type(type_), sill(sill_), anisotropy(anisotropy_), kernel(kernel_) {}

    static Covariance spherical(double sill, const Ellipsoid& ellipsoid);
    static Covariance gaussian(double sill, const Ellipsoid& ellipsoid);
    static Covariance exponential(double sill, const Ellipsoid& ellipsoid);
    static Covariance nugget(double sill);

    // kernel(|F·h|) × sill; an empty kernel throws std::bad_function_call.
    double operator()(const point& h) const { return kernel(scaled_distance(anisotropy.matrix(), h)) * sill; }
};

Covariance::Type parse_cov_type(const std::string& name);
std::string cov_type_name(Covariance::Type type);
Kernel kernel_from_type(Covariance::Type type);

// Log text: {sill:<sill>,anisotropy:<ellipsoid>,type:<name>} and [<cov>,<cov>,...,].
std::ostream& operator<<(std::ostream& os, const Covariance& cov);
std::ostream& operator<<(std::ostream& os, const std::vector<Covariance>& covs);

}  // namespace geovex
