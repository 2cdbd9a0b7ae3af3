// register_tbsim_module: the module-level turning-bands simulation `TBSIM`.
#include "module/registration.hpp"

#include "estimation/tbsim.hpp"

namespace geovex {

// Registers two TBSIM overloads, one for a single Covariance and one for a list, both handing a
// single n and no thread count to create_tbsim_simulator.
void register_tbsim_module(py::module_& m) {
    m.def(
        "TBSIM",
        [](const points& corners, const Covariance& cov, int seed, int n) {
            return create_tbsim_simulator(corners, cov, seed, n);
        },
        py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("n") = 600);
    // Reached when the third-party conversion of the second argument to one Covariance fails, or
    // through the keyword covs.
    m.def(
        "TBSIM",
        [](const points& corners, const std::vector<Covariance>& covs, int seed, int n) {
            return create_tbsim_simulator(corners, covs, seed, n);
        },
        py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("n") = 600);
}

}  // namespace geovex
