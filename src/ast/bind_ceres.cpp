// The solver submodules `ceres` and `ceres.vec`. The interpreter lock is held for the
// whole solve: the validation callback runs between iterations on this thread, and
// the costs evaluated on the solver's threads never touch Python. The callback is
// called through PythonCallable (module/py_worker_call.hpp), so that at the
// interpreter's exit the solve parks as it comes back from it.
#include "ast/bind_ast.hpp"

#include "ast/solve.hpp"
#include "module/py_worker_call.hpp"
#include "module/registration.hpp"

namespace geovex {

namespace {

template <class Nodes>
void refuse_none(const Nodes& nodes, const char* what) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!nodes[i]) throw py::type_error(std::string("solve: ") + what + "[" + std::to_string(i) + "] is None");
}

// The callback's answer through the binding's bool conversion: None is false, numbers
// their truth value, anything else a conversion error.
template <class Values>
std::function<bool(Values&)> validation_of(const py::object& cb) {
    if (cb.is_none()) return [](Values&) { return true; };
    return [fn = PythonCallable(cb, /*serialised=*/false)](Values& values) { return fn.call<bool>(values); };
}

template <class Bounds, class Values>
auto bind_solve(const std::vector<JetNodes::FunctionPtr>& costs, const std::vector<JetNodes::VariablePtr>& variables,
                const Bounds& boundary, int n_iterations, double cauchy_loss, int n_threads, bool debug,
                const py::object& validation_cb) {
    refuse_none(costs, "costs");
    refuse_none(variables, "variables");
    return solve(costs, variables, boundary, n_iterations, cauchy_loss, n_threads, debug,
                 validation_of<Values>(validation_cb));
}

}  // namespace

void register_ceres_module(py::module_& m) {
    py::module_ ceres = m.def_submodule("ceres");
    ceres.def("solve", &bind_solve<ScalarBounds, std::vector<double>>, py::arg("costs"), py::arg("variables"),
              py::arg("boundary") = ScalarBounds{}, py::arg("n_iterations") = 1000, py::arg("cauchy_loss") = 0.0,
              py::arg("n_threads") = 0, py::arg("debug") = false, py::arg("validation_cb") = py::none());
    py::module_ vec = ceres.def_submodule("vec");
    vec.def("solve", &bind_solve<VectorBounds, std::vector<std::vector<double>>>, py::arg("costs"),
            py::arg("variables"), py::arg("boundary") = VectorBounds{}, py::arg("n_iterations") = 1000,
            py::arg("cauchy_loss") = 0.0, py::arg("n_threads") = 0, py::arg("debug") = false,
            py::arg("validation_cb") = py::none());
}

}  // namespace geovex
