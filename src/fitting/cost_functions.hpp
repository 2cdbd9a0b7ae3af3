#pragma once
// Residual functors of the covariance fits, over double (residuals only) and Jets
// (residuals with derivatives). Every residual goes through soft_l1 so a handful of
// badly predicted points cannot dominate a fit.
#include <vector>

#include "covariance/cov_functions_jet.hpp"
#include "fitting/soft_l1.hpp"
#include "module/threads.hpp"
#include "module/types.hpp"

namespace geovex {

namespace detail {
inline double scalar_part(double x) { return x; }
inline double scalar_part(const jet& x) { return x.a; }
}  // namespace detail

// How well one structure, used as an inverse-distance weighting kernel (weights
// 1 / (1 - cov)^3), predicts held-out points from training points. Parameters:
// one block [sill, r1, r2, r3, angle1, angle2, angle3]; residuals: one per held-out
// point, then their mean.
struct KfoldOptimization {
    Covariance::Type cov_type;
    std::vector<double> training_values;
    points training_locations;
    std::vector<double> target_values;
    points target_locations;

    template <class T>
    bool operator()(const T* const* parameters, T* residuals) const {
        const T* p = parameters[0];
        const cov_function_t<T> cov = create_cov<T>(cov_type, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        const std::size_t n_targets = target_values.size();
        T sum(0.0);
        for (std::size_t i = 0; i < n_targets; ++i) {
            // A cut of a large fold costs seconds.
            interruption_point();
            const point& t = target_locations[i];
            T S(0.0), W(0.0);
            for (std::size_t j = 0; j < training_values.size(); ++j) {
                const point h = t - training_locations[j];
                if (h.norm() < 1e-8) continue;
                const T g = T(1.0) - cov(vec3<T>(T(h[0]), T(h[1]), T(h[2])));
                const T w = T(1.0) / (g * g * g);
                S += w * training_values[j];
                W += w;
            }
            if (detail::scalar_part(W) < 1e-8) {
                residuals[i] = T(0.0);
            } else {
                residuals[i] = soft_l1(T(2.0) * (S / W - target_values[i]));
                sum += residuals[i];
            }
        }
        residuals[n_targets] = soft_l1(T(2.0) * (sum / static_cast<double>(n_targets)));
        return true;
    }
};

// Keeps each structure's ranges away from their maxima and its sill near 1: per
// structure three range residuals and one sill residual, read from the first
// 7 * n_structures parameters.
struct Regularization {
    Covariance::Type cov_type;
    double r1_max;
    double r2_max;
    double r3_max;
    double weight;
    int n_structures;

    template <class T>
    bool operator()(const T* const* parameters, T* residuals) const {
        const T* p = parameters[0];
        const double r_max[3] = {r1_max, r2_max, r3_max};
        for (int s = 0; s < n_structures; ++s) {
            const T* q = p + 7 * s;
            for (int k = 1; k <= 3; ++k) {
                const T a = (q[k] - r_max[k - 1]) / r_max[k - 1];
                const T a2 = T(1.0) + a * a;
                residuals[4 * s + k - 1] = detail::scalar_part(a) < 0.0 ? weight / a2 : weight * a2;
            }
            const T d = q[0] - 1.0;
            residuals[4 * s + 3] = weight * 0.001 * (d * d);
        }
        return true;
    }
};

}  // namespace geovex
