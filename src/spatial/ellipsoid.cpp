/*
 * Represents an ellipsoid as a pair of matrices: forward_ takes it to the unit sphere and inverse_
 * takes the sphere back. The rows of forward_ are the axes divided by their radii, so a short row
 * means a long axis. Constructors set both matrices together, and the methods here only read them.
 * Radii, angles and axes are worked out on request from a sorted and orthogonalized copy, which
 * leaves the stored matrix as it was given.
 */
#include "spatial/ellipsoid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>

#include "module/threads.hpp"

namespace geovex {

namespace {

const double kPi = std::acos(-1.0);

// Azimuth runs clockwise from the y axis, hence 90 - azimuth: azimuth 0 points the first row along
// y, azimuth 90 along x. A positive dip raises that row, as its z component is sin(dip).
matrix3 rotation_rows(double azimuth, double dip, double rake) {
    const double phi = (90.0 - azimuth) * kPi / 180.0;
    const double theta = -dip * kPi / 180.0;
    const double psi = rake * kPi / 180.0;
    const double cf = std::cos(phi), sf = std::sin(phi);
    const double ct = std::cos(theta), st = std::sin(theta);
    const double cp = std::cos(psi), sp = std::sin(psi);
    matrix3 R;
    R << cf * ct, sf * ct, -st,
         cf * st * sp - sf * cp, sf * st * sp + cf * cp, ct * sp,
         cf * st * cp + sf * sp, sf * st * cp - cf * sp, ct * cp;
    return R;
}

// Zero and negative radii become 1, which keeps the divisions in the constructor finite.
double clean_radius(double r) { return r <= 1e-30 ? 1.0 : r; }

// Turns a row so that its first clearly non-zero component, in the row's own
// axis order, is positive.
Eigen::RowVector3d orient_row(const Eigen::RowVector3d& r, const std::array<int, 3>& axes) {
    const double len = r.norm();
    if (len == 0.0) return r;
    const Eigen::RowVector3d n = r / len;
    for (int k = 0; k < 2; ++k) {
        Eigen::RowVector3d e = Eigen::RowVector3d::Zero();
        e[axes[k]] = 1.0;
        const double dm = (n - e).norm(), dp = (n + e).norm();
        // The distance to +e exceeds the distance to -e exactly when the component is negative.
        // For (-0.6, 0.8, 0) tested on x they are 1.789 and 0.894, so the row is flipped. A near
        // tie means the component is about zero, and the next axis decides.
        if (std::abs(dm - dp) > 1e-8) return dm > dp ? Eigen::RowVector3d(-r) : r;
    }
    Eigen::RowVector3d e = Eigen::RowVector3d::Zero();
    e[axes[2]] = 1.0;
    return (n - e).norm() > (n + e).norm() ? Eigen::RowVector3d(-r) : r;
}

point axis_of(const matrix3& forward, int k) {
    const matrix3 S = sort_matrix3d(forward, true);
    const point row = S.row(k).transpose();
    // The row has length 1/r, so dividing by its squared length gives a vector of length r: 0.02 /
    // 0.0004 = 50.
    return row / row.squaredNorm();
}

}  // namespace

// Uses cofactors divided by the determinant. The matrix must be non-singular: a zero det gives
// infinities or NaN, not an exception.
matrix3 inverse3(const matrix3& m) {
    const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
    const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
    const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    matrix3 inv;
    inv << A, -(b * i - c * h), b * f - c * e,
           B, a * i - c * g, -(a * f - c * d),
           C, -(a * h - b * g), a * e - b * d;
    return inv / det;
}

Ellipsoid::Ellipsoid() : forward_(matrix3::Identity()), inverse_(matrix3::Identity()) {}

Ellipsoid::Ellipsoid(double r1, double r2, double r3, double azimuth, double dip, double rake) {
    const matrix3 R = rotation_rows(azimuth, dip, rake);
    forward_.row(0) = R.row(0) / clean_radius(r1);
    forward_.row(1) = R.row(1) / clean_radius(r2);
    forward_.row(2) = R.row(2) / clean_radius(r3);
    inverse_ = inverse3(forward_);
}

// The matrix is stored as given, with rows neither sorted nor made perpendicular.
Ellipsoid::Ellipsoid(const matrix3& anisotropy_matrix)
    : forward_(anisotropy_matrix), inverse_(inverse3(anisotropy_matrix)) {}

Ellipsoid::Ellipsoid(const EllipsoidInfo& info)
    : Ellipsoid(info.r1, info.r2, info.r3, info.azimuth, info.dip, info.rake) {}

// rotation holds azimuth, dip and rake in degrees, in that order.
Ellipsoid::Ellipsoid(const point& length, const point& rotation)
    : Ellipsoid(length.x(), length.y(), length.z(), rotation.x(), rotation.y(), rotation.z()) {}

points Ellipsoid::forward(const points& locs, int n_threads) const {
    // Sized up front so that each thread writes only to its own slots.
    points out(locs.size());
    parallel_for(static_cast<std::int64_t>(locs.size()), n_threads,
                 [&](std::int64_t i) { out[i] = forward_ * locs[i]; });
    return out;
}

points Ellipsoid::backward(const points& locs, int n_threads) const {
    points out(locs.size());
    parallel_for(static_cast<std::int64_t>(locs.size()), n_threads,
                 [&](std::int64_t i) { out[i] = inverse_ * locs[i]; });
    return out;
}

// Sorting puts the longest axis first, so the radii and angles can differ from those given to the
// constructor.
EllipsoidInfo Ellipsoid::info() const { return extract_ellipsoid_info(sort_matrix3d(forward_, true)); }
point Ellipsoid::major_axis() const { return axis_of(forward_, 0); }
point Ellipsoid::mid_axis() const { return axis_of(forward_, 1); }
point Ellipsoid::minor_axis() const { return axis_of(forward_, 2); }

std::string Ellipsoid::str() const {
    const EllipsoidInfo i = info();
    return "{r1: " + std::to_string(i.r1) + ", r2: " + std::to_string(i.r2) + ", r3: " + std::to_string(i.r3) +
           ", azimuth: " + std::to_string(i.azimuth) + ", dip: " + std::to_string(i.dip) +
           ", rake: " + std::to_string(i.rake) + "} ";
}

std::ostream& operator<<(std::ostream& os, const Ellipsoid& e) { return os << e.str(); }

matrix3 sort_matrix3d(const matrix3& T, bool orthogonalize) {
    std::array<std::pair<double, int>, 3> key;
    for (int i = 0; i < 3; ++i) key[i] = {T.row(i).norm(), i};
    // Ascending row length means descending radius; equal lengths keep their original order
    // through the index. Radii 10, 50, 20 give lengths 0.1, 0.02, 0.05, so the rows are taken as
    // 1, 2, 0.
    std::sort(key.begin(), key.end());
    matrix3 S;
    for (int k = 0; k < 3; ++k) S.row(k) = T.row(key[k].second);
    return orthogonalize ? orthogonolize_axes(S, true) : S;
}

// The first row is kept and the others lose their parts along earlier rows, so row order decides
// which axis is preserved. The first row and the reduced second one must be non-zero, as their
// squared lengths are divisors.
matrix3 orthogonolize_axes(const matrix3& T, bool sort) {
    const Eigen::RowVector3d u = T.row(0), v = T.row(1), w = T.row(2);
    const Eigen::RowVector3d v2 = v - (u.dot(v) / u.dot(u)) * u;
    const Eigen::RowVector3d w2 = w - (v2.dot(w) / v2.dot(v2)) * v2 - (u.dot(w) / u.dot(u)) * u;
    matrix3 out;
    if (!sort) {
        out << u, v2, w2;
        return out;
    }
    // Each row is oriented by a different leading axis: x for the first, y for the second, z for
    // the third.
    out.row(0) = orient_row(u, {0, 1, 2});
    out.row(1) = orient_row(v2, {1, 0, 2});
    out.row(2) = orient_row(w2, {2, 0, 1});
    return out;
}

// Undoes rotation_rows: row lengths give the radii, and the unit rows give the angles.
EllipsoidInfo extract_ellipsoid_info(const matrix3& T) {
    const matrix3 L = sort_matrix3d(T, true);
    double r[3];
    matrix3 U;
    for (int k = 0; k < 3; ++k) {
        const double len = L.row(k).norm();
        r[k] = len > 0 ? 1.0 / len : 1.0;
        U.row(k) = L.row(k) * r[k];
    }
    const double u13 = U(0, 2);
    double beta;
    // Close to a vertical first axis, rounding could push u13 past 1, where asin has no value, so
    // the angle is set directly.
    if (std::abs(u13) < 0.99999999) {
        beta = std::asin(-u13);
    } else {
        beta = u13 < 0 ? kPi / 2 : -kPi / 2;
    }
    double alpha, gamma;
    if (std::abs(std::cos(beta)) > 1e-6) {
        alpha = std::atan2(U(0, 1), U(0, 0));
        gamma = std::atan2(U(1, 2), U(2, 2));
    } else {
        // With the first axis vertical, azimuth and rake turn about the same line and cannot be
        // told apart. Rake is set to 0 and the azimuth takes the whole turn.
        gamma = 0.0;
        alpha = beta > 0 ? std::atan2(U(2, 1), U(2, 0))
                         : std::fmod(3 * kPi - std::atan2(-U(2, 1), U(2, 0)), 2 * kPi);
    }
    // 450 is 90 plus a full turn, which keeps the argument of fmod positive: alpha = -90 gives 540
    // and then 180.
    const double azimuth = std::fmod(450.0 - alpha * 180.0 / kPi, 360.0);
    const double dip = -beta * 180.0 / kPi;
    const double rake = gamma * 180.0 / kPi;
    return EllipsoidInfo(r[0], r[1], r[2], azimuth, dip, rake);
}

// The first row of an unscaled rotation is a unit vector; rake turns about that row and cannot
// affect it, so 0 is passed.
point Direction(double azimuth, double dip) {
    return Ellipsoid(1, 1, 1, azimuth, dip, 0).matrix().row(0).transpose();
}

Ellipsoid Rotation(double azimuth, double dip, double rake) { return Ellipsoid(1, 1, 1, azimuth, dip, rake); }

}  // namespace geovex
