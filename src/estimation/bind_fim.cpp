// register_fim_module: the module-level spectral simulation `FIM`.
#include "module/registration.hpp"

#include "estimation/fim.hpp"

namespace geovex {

// Registers four overloads under one name, which pybind11 tries in order until the arguments fit:
// one Covariance or a list of them, with either three counts or a single n.
void register_fim_module(py::module_& m) {
    m.def(
        "FIM",
        [](const points& corners, const Covariance& cov, int seed, int nx, int ny, int nz, int n_threads) {
            return create_fim_simulator(corners, cov, seed, nx, ny, nz, n_threads);
        },
        py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
        py::arg("n_threads") = 0);
    // Five positional arguments land here because the form above still lacks nz: FIM(corners, cov,
    // 7, 64, 4) gives n = 64 and n_threads = 4. A sixth would select the form above, with 4 read
    // as ny.
    m.def(
        "FIM",
        [](const points& corners, const Covariance& cov, int seed, int n, int n_threads) {
            return create_fim_simulator(corners, cov, seed, n, n, n, n_threads);
        },
        py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("n") = 128, py::arg("n_threads") = 0);
    m.def(
        "FIM",
        [](const points& corners, const std::vector<Covariance>& covs, int seed, int nx, int ny, int nz,
           int n_threads) { return create_fim_simulator(corners, covs, seed, nx, ny, nz, n_threads); },
        py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
        py::arg("n_threads") = 0);
    m.def(
        "FIM",
        [](const points& corners, const std::vector<Covariance>& covs, int seed, int n, int n_threads) {
            // Leaving n out passes 128 for all three counts.
            return create_fim_simulator(corners, covs, seed, n, n, n, n_threads);
        },
        py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("n") = 128, py::arg("n_threads") = 0);
}

}  // namespace geovex
