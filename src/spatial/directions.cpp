// Quasi-random directions (radical inverses in bases 2 and 3), turned by one random
// rotation per seed, and the rotation frames and ellipsoid families built on them.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

const double kPi = std::acos(-1.0);

matrix3 random_rotation(std::int64_t seed) {
    engine eng = make_engine(seed);
    const double u1 = uniform01(eng);
    const double u2 = uniform01(eng);
    const double u3 = uniform01(eng);
    return Ellipsoid(1, 1, 1, 360.0 * u1, -90.0 * u2, 360.0 * u3).matrix();
}

void rotate_all(points& pts, std::int64_t seed) {
    const matrix3 R = random_rotation(seed);
    for (auto& p : pts) p = R * p;
}

// 32-bit wrap-around sum, as the seeds of successive surface draws are ints.
int add_wrap(int a, std::int64_t b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

point sphere_point(std::int64_t n) {
    double t = 0.0, z = 0.0;
    if (n > 0) {
        double w = 0.5;
        for (std::uint64_t m = static_cast<std::uint64_t>(n); m != 0; m >>= 1) {
            if (m & 1u) t += w;
            w *= 0.5;
        }
        const double third = 1.0 / 3.0;
        w = third;
        for (std::uint64_t m = static_cast<std::uint64_t>(n); m != 0; m /= 3) {
            z += static_cast<double>(m % 3) * w;
            w *= third;
        }
    }
    const double rho = std::sqrt(1.0 - z * z);
    return point(std::cos(2 * kPi * t) * rho, std::sin(2 * kPi * t) * rho, z);
}

namespace {

// The index seed + offset in unsigned arithmetic, read back as signed: indices near
// the ends of the 64-bit range wrap (to indices <= 0) instead of overflowing.
std::int64_t wrapped_index(std::int64_t seed, std::uint64_t offset) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(seed) + offset);
}

void reserve_directions(points& pts, std::uint64_t n) {
    if (n > pts.max_size()) throw std::length_error(std::to_string(n) + " directions are more than a list can hold");
    naming_allocation([&] { return std::to_string(n) + " directions"; },
                      [&] { pts.reserve(static_cast<std::size_t>(n)); });
}

}  // namespace

points generate_random_sphere(std::int64_t size, std::int64_t seed) {
    points pts;
    if (size <= 0) return pts;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    reserve_directions(pts, 2 * n);
    for (std::uint64_t i = 0; i < n; ++i) pts.push_back(sphere_point(wrapped_index(seed, i)));
    for (std::uint64_t i = 0; i < n; ++i) pts.push_back(-sphere_point(wrapped_index(seed, n + i)));
    rotate_all(pts, seed);
    return pts;
}

points generate_random_semisphere(std::int64_t size, std::int64_t seed) {
    points pts;
    if (size <= 0) return pts;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    reserve_directions(pts, n);
    for (std::uint64_t i = 0; i < n; ++i) pts.push_back(sphere_point(wrapped_index(seed, i)));
    rotate_all(pts, seed);
    return pts;
}

std::vector<matrix3> generate_rotations(int n_rays, int seed, double tol) {
    engine eng = make_engine(seed);
    const std::uint32_t s = eng();
    const points D = generate_random_sphere(n_rays, static_cast<std::int64_t>(s));
    std::vector<matrix3> frames;
    const std::size_t N = D.size();
    for (std::size_t i = 0; i < N; ++i) {
        const point e = D[i] / D[i].norm();
        for (std::size_t j = i + 1; j < N; ++j) {
            const double m = e.dot(D[j]);
            if (std::abs(m) < tol) {
                const point o = D[j] / D[j].norm() - m * e;
                const point c(e.y() * o.z() - e.z() * o.y(), e.z() * o.x() - e.x() * o.z(),
                              e.x() * o.y() - e.y() * o.x());
                matrix3 F;
                F.row(0) = e.transpose();
                F.row(1) = o.transpose();
                F.row(2) = c.transpose();
                frames.push_back(F);
            }
        }
    }
    shuffle(frames, eng);
    return frames;
}

std::vector<Ellipsoid> generate_ellipsoids(double min_range, double max_range, int n_rays, int n_scales,
                                           int seed, double tol) {
    engine eng = make_engine(seed);
    const std::vector<matrix3> P = generate_rotations(n_rays, seed, tol);
    std::vector<Ellipsoid> out;
    for (const matrix3& F : P) {
        const std::uint32_t s_seed = eng();
        const points S = generate_random_sphere(n_scales, static_cast<std::int64_t>(s_seed));
        for (const point& s : S) {
            const double len = uniform(eng, min_range, max_range);
            matrix3 M;
            for (int k = 0; k < 3; ++k) M.row(k) = F.row(k) / (len * s[k]);
            out.emplace_back(sort_matrix3d(M, true));
        }
    }
    shuffle(out, eng);
    return out;
}

points Ellipsoid::surface(int n_points, int seed) const {
    points pts = generate_random_sphere(n_points, seed);
    for (auto& p : pts) p = inverse_ * p;
    return pts;
}

points Ellipsoid::volume(int n_points, int n_lags, int seed) const {
    engine eng = make_engine(seed);
    NormalDraw normal;
    points out;
    for (int l = 0; l < n_lags; ++l) {
        const double z = std::abs(normal(eng));
        const points shell = surface(n_points, add_wrap(seed, static_cast<std::int64_t>(out.size())));
        for (const point& p : shell) out.push_back(z * p);
    }
    return out;
}

std::tuple<points, std::vector<int>> Ellipsoid::directions(int n_directions, int n_lags, int seed) const {
    engine eng = make_engine(seed);
    NormalDraw normal;
    const points Q = surface(n_directions, seed);
    points pts;
    std::vector<int> ids;
    for (std::size_t i = 0; i < Q.size(); ++i) {
        for (int l = 0; l < n_lags; ++l) {
            const double z = std::abs(normal(eng));
            pts.push_back(z * Q[i]);
            ids.push_back(static_cast<int>(i));
        }
    }
    return {pts, ids};
}

}  // namespace geovex
