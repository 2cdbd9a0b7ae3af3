#pragma once
// Anisotropy ellipsoids: three radii and three angles (degrees) kept as a forward
// matrix (world -> normalised ellipsoid frame) and its inverse.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <tuple>
#include <vector>

#include "module/types.hpp"

namespace geovex {

struct EllipsoidInfo {
    double r1, r2, r3, azimuth, dip, rake;
    EllipsoidInfo(double r1_, double r2_, double r3_, double azimuth_, double dip_, double rake_)
        : r1(r1_), r2(r2_), r3(r3_), azimuth(azimuth_), dip(dip_), rake(rake_) {}
};

class Ellipsoid {
public:
    Ellipsoid();
    Ellipsoid(double r1, double r2, double r3, double azimuth, double dip, double rake);
    explicit Ellipsoid(const matrix3& anisotropy_matrix);
    explicit Ellipsoid(const EllipsoidInfo& info);
    Ellipsoid(const point& length, const point& rotation);

    const matrix3& matrix() const { return forward_; }
    const matrix3& inv_matrix() const { return inverse_; }

    point forward(const point& p) const { return forward_ * p; }
    point backward(const point& p) const { return inverse_ * p; }
    points forward(const points& locs, int n_threads) const;
    points backward(const points& locs, int n_threads) const;

    EllipsoidInfo info() const;
    point major_axis() const;
    point mid_axis() const;
    point minor_axis() const;
    std::string str() const;

    // Sampling (seeded, deterministic).
    points surface(int n_points, int seed) const;
    // The same for a caller of its own: `what` names the call and its count in a refusal.
    points surface(int n_points, int seed, const std::string& what) const;
    points volume(int n_points, int n_lags, int seed) const;
    std::tuple<points, std::vector<int>> directions(int n_directions, int n_lags, int seed) const;

private:
    matrix3 forward_;
    matrix3 inverse_;
};

std::ostream& operator<<(std::ostream& os, const Ellipsoid& e);

// Closed-form inverse by cofactors; a singular matrix gives non-finite entries.
matrix3 inverse3(const matrix3& m);
matrix3 sort_matrix3d(const matrix3& T, bool orthogonalize);
matrix3 orthogonolize_axes(const matrix3& T, bool sort);
EllipsoidInfo extract_ellipsoid_info(const matrix3& T);
point Direction(double azimuth, double dip);
Ellipsoid Rotation(double azimuth, double dip, double rake);

// Quasi-random directions and the families built on them.
point sphere_point(std::int64_t n);
points generate_random_sphere(std::int64_t size, std::int64_t seed);
points generate_random_semisphere(std::int64_t size, std::int64_t seed);
// The same for a caller of its own: `what` names the call and its count in a refusal
// ("extreme_points: n_rays = 600").
points generate_random_sphere(std::int64_t size, std::int64_t seed, const std::string& what);
points generate_random_semisphere(std::int64_t size, std::int64_t seed, const std::string& what);
std::vector<matrix3> generate_rotations(int n_rays, int seed, double tol);
std::vector<Ellipsoid> generate_ellipsoids(double min_range, double max_range, int n_rays, int n_scales,
                                           int seed, double tol);
// The same for a caller of their own: `caller` opens their refusals.
std::vector<matrix3> generate_rotations(int n_rays, int seed, double tol, const std::string& caller);
std::vector<Ellipsoid> generate_ellipsoids(double min_range, double max_range, int n_rays, int n_scales,
                                           int seed, double tol, const std::string& caller);

}  // namespace geovex
