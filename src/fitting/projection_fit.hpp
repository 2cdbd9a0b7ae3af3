#pragma once
// The projection fit: a bounded least-squares problem over one parameter block
// (centre, beta, weight per centre) with one residual block per random partition
// of the (source, target) pairs.
#include <ceres/ceres.h>

#include <string>
#include <vector>

#include "covariance/cov_functions_jet.hpp"
#include "fitting/projection.hpp"
#include "fitting/soft_l1.hpp"
#include "module/solve_guard.hpp"

namespace geovex {

struct ProjectionResidual {
    double scale;  // 1 / population standard deviation of the whole source
    std::vector<double> source_sample;
    std::vector<double> target_sample;
    int n_centers;
    Covariance::Type kernel_type;

    // len(source_sample) damped, scaled errors divided by the sample size, then one
    // residual growing with their root mean square.
    template <class T>
    bool operator()(T const* const* parameters, T* residuals) const {
        using std::sqrt;
        const Projection<T> p(n_centers, parameters[0], create_cov_kernel<T>(kernel_type));
        const std::size_t n = source_sample.size();
        // Divided by n, not multiplied by 1/n: the two round differently.
        const double nd = static_cast<double>(n);
        T acc = T(0.0);
        for (std::size_t i = 0; i < n; ++i) {
            T r = (p.forward(T(source_sample[i])) - T(target_sample[i])) * scale * 2.0;
            r = soft_l1(r);
            residuals[i] = r / nd;
            acc += r * r / nd;
        }
        residuals[n] = soft_l1(T(2.0) * sqrt(acc));
        return true;
    }
};

// The cost function of one partition (the problem takes ownership); exceptions of
// the functor are kept in `errors`; `what` names the fit in a refusal.
ceres::CostFunction* make_projection_cost(ProjectionResidual residual, SolveErrors& errors,
                                          const std::string& what = "optimize_projection");

}  // namespace geovex
