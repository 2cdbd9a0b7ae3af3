// Test entry points for the residual functors of the least-squares covariance fits:
// residuals and Jacobians as the solver sees them (automatic differentiation), for
// comparison with finite differences.
#include "module/registration.hpp"

#include <ceres/ceres.h>

#include "fitting/cost_functions.hpp"
#include "fitting/kfold_fit.hpp"
#include "fitting/varmap_fit.hpp"

namespace geovex {

namespace {

template <class Functor>
py::tuple evaluate(const Functor& f, std::vector<double> params, int n_residuals) {
    if (n_residuals == 0) {  // the solver refuses an empty cost: call the functor itself
        const double* blocks[1] = {params.data()};
        f(blocks, static_cast<double*>(nullptr));
        return py::make_tuple(std::vector<double>{}, std::vector<std::vector<double>>{});
    }
    ceres::DynamicAutoDiffCostFunction<Functor, 7> cost(new Functor(f));
    cost.AddParameterBlock(static_cast<int>(params.size()));
    cost.SetNumResiduals(n_residuals);
    std::vector<double> r(static_cast<std::size_t>(n_residuals));
    std::vector<double> J(params.size() * r.size());
    const double* blocks[1] = {params.data()};
    double* jacobians[1] = {J.data()};
    if (!cost.Evaluate(blocks, r.data(), jacobians)) throw std::runtime_error("evaluation failed");
    // The Jacobian is row-major: one row per residual.
    std::vector<std::vector<double>> rows(r.size(), std::vector<double>(params.size()));
    for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t j = 0; j < params.size(); ++j) rows[i][j] = J[i * params.size() + j];
    return py::make_tuple(r, rows);
}

}  // namespace

void register_fitting_lsq_hooks(py::module_& t) {
    // soft_l1 on a Jet with lane 0 seeded: (value, d value / d r).
    t.def("soft_l1", [](double r) {
        jet x(r, 0);
        const jet y = soft_l1(x);
        return py::make_tuple(y.a, y.v[0]);
    });
    t.def("kfold_residuals", [](int cov_type, const std::vector<double>& training_values,
                                const points& training_locations, const std::vector<double>& target_values,
                                const points& target_locations, const std::vector<double>& params) {
        const KfoldOptimization f{static_cast<Covariance::Type>(cov_type), training_values, training_locations,
                                  target_values, target_locations};
        return evaluate(f, params, static_cast<int>(target_values.size()) + 1);
    });
    t.def("regularization_residuals", [](int cov_type, double r1_max, double r2_max, double r3_max, double weight,
                                         int n_structures, const std::vector<double>& params) {
        const Regularization f{static_cast<Covariance::Type>(cov_type), r1_max, r2_max, r3_max, weight, n_structures};
        return evaluate(f, params, 4 * (n_structures > 0 ? n_structures : 0));
    });
    // The k-fold fit's final cost, which the binding does not return (with
    // n_iterations 0: the cost of its cuts at the starting point).
    t.def("kfold_fit_cost", [](const Folds& folds, int cov_type, double r1_max, double r2_max, double r3_max,
                               double regularization_const, double cauchy_loss, int min_partition_size,
                               int max_partition_size, int n_partitions, int n_iterations, int seed) {
        double cost = -1.0;
        optimize_ellipsoid_using_kfold(folds, static_cast<Covariance::Type>(cov_type), r1_max, r2_max, r3_max,
                                       regularization_const, cauchy_loss, min_partition_size, max_partition_size,
                                       n_partitions, n_iterations, seed, 1, false, &cost);
        return cost;
    });
    t.def("varfit_residual", [](int cov_type, int n_structures, const point& lag, double variogram, double weight,
                                const std::vector<double>& params) {
        const VarfitOptimization f{cov_type, n_structures, {lag[0], lag[1], lag[2]}, variogram, weight};
        return evaluate(f, params, 1);
    });
}

}  // namespace geovex
