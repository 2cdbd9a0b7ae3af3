// Quasi-random directions (radical inverses in bases 2 and 3), turned by one random
// rotation per seed, and the rotation frames and ellipsoid families built on them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

const double kPi = std::acos(-1.0);

// The three draws are separate statements so that their order is fixed; swapping them would change
// the rotation of every seed. With unit radii the ellipsoid's matrix is a pure rotation.
matrix3 random_rotation(std::int64_t seed) {
    engine eng = make_engine(seed);
    const double u1 = uniform01(eng);
    const double u2 = uniform01(eng);
    const double u3 = uniform01(eng);
    return Ellipsoid(1, 1, 1, 360.0 * u1, -90.0 * u2, 360.0 * u3).matrix();
}

// One rotation turns the whole set, so the angles between its points are kept.
void rotate_all(points& pts, std::int64_t seed) {
    const matrix3 R = random_rotation(seed);
    for (auto& p : pts) p = R * p;
}

// 32-bit wrap-around sum, as the seeds of successive surface draws are ints.
int add_wrap(int a, std::int64_t b) {
    // Unsigned addition wraps where signed overflow would be undefined: 2147483647 plus 1 gives
    // -2147483648.
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

// Mirrors the digits of n behind the point, in base 2 for the turn t and in base 3 for the height
// z. For n = 5, binary 101 gives t = 0.5 + 0.125 = 0.625, and ternary 12 gives z = 2/3 + 1/9,
// about 0.778. An index of zero or less gives the point (1, 0, 0).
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
    // z lies in [0, 1), so the root is real and the point falls on the upper half. Heights spread
    // evenly also spread the points evenly by area.
    const double rho = std::sqrt(1.0 - z * z);
    return point(std::cos(2 * kPi * t) * rho, std::sin(2 * kPi * t) * rho, z);
}

namespace {

// The index seed + offset in unsigned arithmetic, read back as signed: indices near
// the ends of the 64-bit range wrap (to indices <= 0) instead of overflowing.
std::int64_t wrapped_index(std::int64_t seed, std::uint64_t offset) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(seed) + offset);
}

// `what` names the call and the count it was given.
void reserve_directions(points& pts, std::uint64_t n, const std::string& what) {
    const std::string request = what + " (" + std::to_string(n) + " directions)";
    if (n > pts.max_size()) throw std::length_error(request + " would be more than a list can hold");
    reserve_checked(pts, double(n), request);
}

std::string size_request(const char* function, std::int64_t size) {
    return std::string(function) + ": size = " + std::to_string(size);
}

// Gives shuffle a function to call, so that long shuffles can be interrupted too.
void poll() { interruption_point(); }

}  // namespace

points generate_random_sphere(std::int64_t size, std::int64_t seed) {
    return generate_random_sphere(size, seed, size_request("generate_random_sphere", size));
}

// Returns 2 * size points: the first half from the upper hemisphere, the second negated into the
// lower one, then all rotated together. A size of zero or less gives an empty list.
points generate_random_sphere(std::int64_t size, std::int64_t seed, const std::string& what) {
    points pts;
    if (size <= 0) return pts;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    // size is at most 2^63 - 1, so 2 * n still fits in 64 unsigned bits.
    reserve_directions(pts, 2 * n, what);
    for (std::uint64_t i = 0; i < n; ++i) {
        interruption_point();
        pts.push_back(sphere_point(wrapped_index(seed, i)));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        interruption_point();
        // The indices continue after the first half, so the lower points are not mirror images of
        // the upper ones. With size 3 and seed 10, the upper half uses 10 to 12 and the lower 13
        // to 15.
        pts.push_back(-sphere_point(wrapped_index(seed, n + i)));
    }
    rotate_all(pts, seed);
    return pts;
}

points generate_random_semisphere(std::int64_t size, std::int64_t seed) {
    return generate_random_semisphere(size, seed, size_request("generate_random_semisphere", size));
}

points generate_random_semisphere(std::int64_t size, std::int64_t seed, const std::string& what) {
    points pts;
    if (size <= 0) return pts;
    const std::uint64_t n = static_cast<std::uint64_t>(size);
    reserve_directions(pts, n, what);
    for (std::uint64_t i = 0; i < n; ++i) {
        interruption_point();
        pts.push_back(sphere_point(wrapped_index(seed, i)));
    }
    // The hemisphere is tilted by the seed's rotation, so the returned points need not have z >=
    // 0.
    rotate_all(pts, seed);
    return pts;
}

std::vector<matrix3> generate_rotations(int n_rays, int seed, double tol) {
    return generate_rotations(n_rays, seed, tol, "generate_rotations");
}

// Builds a frame from each pair of the 2 * n_rays directions that is close to perpendicular. tol
// bounds the cosine between them: 0.05 accepts pairs within about 2.9 degrees of a right angle.
std::vector<matrix3> generate_rotations(int n_rays, int seed, double tol, const std::string& caller) {
    engine eng = make_engine(seed);
    // This draw seeds the directions and comes before the shuffle takes more from the same engine;
    // changing that order changes the result of every seed.
    const std::uint32_t s = eng();
    const points D =
        generate_random_sphere(n_rays, static_cast<std::int64_t>(s), caller + ": n_rays = " + std::to_string(n_rays));
    std::vector<matrix3> frames;
    const std::size_t N = D.size();
    // The text is built only on a call, so it reports the number of frames at that moment.
    const auto describe = [&] {
        return caller + ": the rotation frames of n_rays = " + std::to_string(n_rays) + " and tol = " +
               std::to_string(tol) + " (more than " + std::to_string(frames.size()) + " frames)";
    };
    // Unit directions have |m| <= 1 up to rounding: beyond that every pair is a frame,
    // and the count is known before the first one is built.
    if (tol > 1.0 + 1e-9) {
        // With n_rays = 100 there are 200 directions and 200 * 199 / 2 = 19900 pairs.
        const std::uint64_t pairs = N < 2 ? 0 : std::uint64_t(N) * (N - 1) / 2;
        reserve_checked(frames, double(pairs),
                        caller + ": n_rays = " + std::to_string(n_rays) + " and tol = " +
                            std::to_string(tol) + " (every pair of " + std::to_string(N) + " directions, " +
                            std::to_string(pairs) + " frames)");
    }
    for (std::size_t i = 0; i < N; ++i) {
        interruption_point();
        const point e = D[i] / D[i].norm();
        for (std::size_t j = i + 1; j < N; ++j) {
            const double m = e.dot(D[j]);
            if (std::abs(m) < tol) {
                // Removes the part of D[j] along e, which leaves o perpendicular to it but not
                // rescaled: for m = 0.05 its length is about 0.99875. The cross product c has the
                // same length and completes a right-handed frame.
                const point o = D[j] / D[j].norm() - m * e;
                const point c(e.y() * o.z() - e.z() * o.y(), e.z() * o.x() - e.x() * o.z(),
                              e.x() * o.y() - e.y() * o.x());
                matrix3 F;
                F.row(0) = e.transpose();
                F.row(1) = o.transpose();
                F.row(2) = c.transpose();
                append_checked(frames, F, describe);
            }
        }
    }
    shuffle(frames, eng, poll);
    return frames;
}

std::vector<Ellipsoid> generate_ellipsoids(double min_range, double max_range, int n_rays, int n_scales,
                                           int seed, double tol) {
    return generate_ellipsoids(min_range, max_range, n_rays, n_scales, seed, tol, "generate_ellipsoids");
}

// Combines every frame with 2 * n_scales sets of radii. The engine gives one seed per frame, then
// one length per ellipsoid, and last the shuffle, so an added or moved draw alters all that
// follows.
std::vector<Ellipsoid> generate_ellipsoids(double min_range, double max_range, int n_rays, int n_scales,
                                           int seed, double tol, const std::string& caller) {
    engine eng = make_engine(seed);
    const std::vector<matrix3> P = generate_rotations(n_rays, seed, tol, caller);
    std::vector<Ellipsoid> out;
    // The factor 2 matches generate_random_sphere, which returns twice the size it is given; a
    // negative n_scales counts as zero.
    const std::uint64_t scales = 2 * static_cast<std::uint64_t>(std::max(n_scales, 0));
    reserve_checked(out, double(P.size()) * double(scales),
                    caller + ": " + std::to_string(P.size()) + " rotation frames x " +
                        std::to_string(scales) + " scales = " + std::to_string(P.size() * scales) + " ellipsoids");
    const std::string scales_request = caller + ": n_scales = " + std::to_string(n_scales);
    for (const matrix3& F : P) {
        const std::uint32_t s_seed = eng();
        const points S = generate_random_sphere(n_scales, static_cast<std::int64_t>(s_seed), scales_request);
        for (const point& s : S) {
            interruption_point();
            const double len = uniform(eng, min_range, max_range);
            matrix3 M;
            // min_range and max_range bound len, not the radii, which are len times the components
            // of s. For len = 100 and s = (0.48, 0.6, 0.64) they are about 48, 60 and 64, and
            // sort_matrix3d then puts the 64 first. It also settles the row signs, so negative
            // components do no harm.
            for (int k = 0; k < 3; ++k) M.row(k) = F.row(k) / (len * s[k]);
            out.emplace_back(sort_matrix3d(M, true));
        }
    }
    shuffle(out, eng, poll);
    return out;
}

points Ellipsoid::surface(int n_points, int seed) const {
    return surface(n_points, seed, "Ellipsoid.surface: n_points = " + std::to_string(n_points));
}

points Ellipsoid::surface(int n_points, int seed, const std::string& what) const {
    points pts = generate_random_sphere(n_points, seed, what);
    // inverse_ carries the unit sphere onto the ellipsoid, so the result has 2 * n_points points
    // on its surface.
    for (auto& p : pts) p = inverse_ * p;
    return pts;
}

// Stacks n_lags scaled copies of the surface, each with one factor z for the whole shell. z is the
// size of a normal draw and can exceed 1, so points may lie outside the ellipsoid.
points Ellipsoid::volume(int n_points, int n_lags, int seed) const {
    engine eng = make_engine(seed);
    NormalDraw normal;
    points out;
    // The product is formed in double, so large arguments cannot overflow an int.
    const double count = 2.0 * std::max(n_points, 0) * double(std::max(n_lags, 0));
    reserve_checked(out, count,
                    "Ellipsoid.volume: " + std::to_string(std::uint64_t(count)) + " points (n_points = " +
                        std::to_string(n_points) + ", n_lags = " + std::to_string(n_lags) + ")");
    const std::string shell_request = "Ellipsoid.volume: n_points = " + std::to_string(n_points);
    for (int l = 0; l < n_lags; ++l) {
        interruption_point();
        const double z = std::abs(normal(eng));
        // Seeding with the number of points so far gives each shell the next block of indices:
        // with n_points = 600, the shells start at seed, seed + 1200, seed + 2400.
        const points shell = surface(n_points, add_wrap(seed, static_cast<std::int64_t>(out.size())), shell_request);
        for (const point& p : shell) out.push_back(z * p);
    }
    return out;
}

// Here each surface point gets its own n_lags distances along its ray. ids holds the index of that
// ray, and points of one ray are adjacent. The defaults give 1200 * 300 = 360000 points.
std::tuple<points, std::vector<int>> Ellipsoid::directions(int n_directions, int n_lags, int seed) const {
    engine eng = make_engine(seed);
    NormalDraw normal;
    const points Q =
        surface(n_directions, seed, "Ellipsoid.directions: n_directions = " + std::to_string(n_directions));
    points pts;
    std::vector<int> ids;
    const double count = double(Q.size()) * double(std::max(n_lags, 0));
    const std::string what = "Ellipsoid.directions: " + std::to_string(std::uint64_t(count)) +
                             " points (n_directions = " + std::to_string(n_directions) +
                             ", n_lags = " + std::to_string(n_lags) + ")";
    // Both lists are alive at once, so their joint size is checked before either is reserved.
    check_fits_in_memory(count * (sizeof(point) + sizeof(int)), what);
    reserve_checked(pts, count, what);
    reserve_checked(ids, count, what);
    for (std::size_t i = 0; i < Q.size(); ++i) {
        interruption_point();
        for (int l = 0; l < n_lags; ++l) {
            const double z = std::abs(normal(eng));
            pts.push_back(z * Q[i]);
            ids.push_back(static_cast<int>(i));
        }
    }
    return {pts, ids};
}

}  // namespace geovex
