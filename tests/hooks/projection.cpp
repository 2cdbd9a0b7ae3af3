// The projection fit's residual evaluated through its Ceres cost function, with the
// Jacobian its Jet lanes give, so derivatives can be checked against finite
// differences of the plain residual.
#include <memory>

#include "fitting/ppmt.hpp"
#include "fitting/projection_fit.hpp"
#include "module/registration.hpp"

namespace geovex {

void register_projection_hooks(py::module_& t) {
    t.def("projection_residual", [](const std::vector<double>& source_sample, const std::vector<double>& target_sample,
                                    double scale, int n_centers, int kernel_type, std::vector<double> parameters,
                                    bool jacobian) {
        if (n_centers < 1 || parameters.size() != 3 * static_cast<std::size_t>(n_centers) ||
            target_sample.size() != source_sample.size())
            throw std::invalid_argument("inconsistent sizes");
        SolveErrors errors;
        std::unique_ptr<ceres::CostFunction> cost(make_projection_cost(
            ProjectionResidual{scale, source_sample, target_sample, n_centers,
                               static_cast<Covariance::Type>(kernel_type)},
            errors));
        const std::size_t m = source_sample.size() + 1;
        std::vector<double> residuals(m);
        std::vector<double> J(m * parameters.size());
        const double* blocks[] = {parameters.data()};
        double* jacobians[] = {J.data()};
        const bool ok = cost->Evaluate(blocks, residuals.data(), jacobian ? jacobians : nullptr);
        errors.rethrow();
        if (!ok) throw std::runtime_error("evaluation failed");
        return py::make_tuple(residuals, J);
    });
    t.def("sort_finite_values", [](std::vector<double> v) {
        sort_finite_values(v);
        return v;
    });
    // The fitted steps of a PPMT: (rotation, inverse_rotation, mean, std_dev, the
    // indices of the columns that carry a normal-score transform).
    t.def("ppmt_steps", [](const PPMT& t) {
        py::list out;
        for (const auto& s : t.steps) {
            std::vector<int> scored;
            for (std::size_t j = 0; j < s->transforms.size(); ++j)
                if (s->transforms[j]) scored.push_back(static_cast<int>(j));
            out.append(py::make_tuple(s->rotation, s->inverse_rotation, s->mean, s->std_dev, scored));
        }
        return out;
    });
}

}  // namespace geovex
