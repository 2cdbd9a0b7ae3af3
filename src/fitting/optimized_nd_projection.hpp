#pragma once
// A smooth map between spaces of any dimension: weight vectors at centres,
// interpolated by a bordered gaussian-kernel system (ordinary-kriging form), so the
// map passes through each centre's weight vector at that centre.
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimation/memory_limit.hpp"
#include "fitting/kernel_projections.hpp"
#include "module/threads.hpp"

namespace geovex {

template <class T>
class Optimized_nd_projection {
public:
    using vec = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    std::vector<vec> centers;
    std::vector<T> scales;  // kept and returned; no computation reads them
    std::vector<vec> weights;

    Optimized_nd_projection() = default;
    Optimized_nd_projection(const std::vector<vec>& c, const std::vector<T>& s, const std::vector<vec>& w)
        : centers(c), scales(s), weights(w) {
        if (centers.size() != weights.size())
            throw std::invalid_argument("OptimizedNDProjection: centers and weights of different lengths");
        common_dimension_of(centers, "centers");
        common_dimension_of(weights, "weights");
    }

    vec project(const vec& x) const {
        using std::exp;
        const Eigen::Index n = static_cast<Eigen::Index>(centers.size());
        if (x.size() != centers[0].size())
            throw std::invalid_argument("OptimizedNDProjection.project: the point has " + std::to_string(x.size()) +
                                        " components, the centres " + std::to_string(centers[0].size()));
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> A =
            Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>::Ones(n + 1, n + 1);
        A(n, n) = T(0);
        vec b(n + 1);
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = i; j < n; ++j) {
                const T d = (centers[i] - centers[j]).norm();
                A(i, j) = A(j, i) = exp(T(-3) * d * d);
            }
            const T di = (centers[i] - x).norm();
            b[i] = exp(T(-3) * di * di);
        }
        b[n] = T(1);
        const vec lambda = A.ldlt().solve(b);
        vec y = vec::Zero(weights[0].size());
        for (Eigen::Index i = 0; i < n; ++i) y += lambda[i] * weights[i];
        return y;
    }

    // project(x) called on its own: its kernel system is refused first when it cannot
    // fit in memory (the fit's evaluations, which call project(x) for every point,
    // were checked once before they began).
    vec project_checked(const vec& x) const {
        const char* what = "OptimizedNDProjection.project";
        check_system_memory(1, centers.size(), what);
        return naming_allocation(
            [&] { return std::string(what) + ": a kernel system of " + std::to_string(centers.size()) + " centres"; },
            [&] { return project(x); });
    }

    std::vector<vec> project(const std::vector<vec>& X, int n_threads) const {
        std::vector<vec> out(X.size());
        if (X.empty()) return out;
        check_system_memory(std::min<std::int64_t>(static_cast<std::int64_t>(X.size()), check_n_threads(n_threads)),
                            centers.size(), "OptimizedNDProjection.project");
        parallel_for(static_cast<std::int64_t>(X.size()), n_threads, [&](std::int64_t i) { out[i] = project(X[i]); });
        return out;
    }

    static Optimized_nd_projection optimize(const std::vector<vec>& source, const std::vector<vec>& target,
                                            int n_centers, int din, int dout, int n_threads, int n_iterations,
                                            bool debug, int seed);

    // Each point in progress holds its bordered system and the system's factorisation,
    // (n + 1)^2 values each: refused before any starts when that cannot fit.
    static void check_system_memory(std::int64_t at_once, std::size_t n_centers, const std::string& what) {
        const double n1 = double(n_centers) + 1.0;
        check_fits_in_memory(double(at_once) * 2.0 * n1 * n1 * sizeof(T),
                             what + ": " + std::to_string(at_once) + " kernel systems of " +
                                 std::to_string(n_centers) + " centres at once");
    }

private:
    static void common_dimension_of(const std::vector<vec>& pts, const char* what) {
        if (pts.empty()) throw std::invalid_argument(std::string("OptimizedNDProjection: no ") + what);
        for (const vec& p : pts)
            if (p.size() != pts[0].size())
                throw std::invalid_argument(std::string("OptimizedNDProjection: ") + what +
                                            " of different dimensions");
    }
};

// The three parameter blocks of a fit (centres, one scale, weights) as a projection;
// the fitted scale goes into the first of n_centers scales, the others are 0.
Optimized_nd_projection<double> unpack_nd_projection_parameters(int n_centers, int din, int dout,
                                                                double const* const* blocks);

template <>
Optimized_nd_projection<double> Optimized_nd_projection<double>::optimize(const std::vector<vec>& source,
                                                                          const std::vector<vec>& target,
                                                                          int n_centers, int din, int dout,
                                                                          int n_threads, int n_iterations, bool debug,
                                                                          int seed);

}  // namespace geovex
