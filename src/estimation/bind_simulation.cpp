// register_simulation_module: sums of simulators, conditional simulation, and the
// SimulatorGenerator and SimulatorFactory classes with their constructors.
#include "module/registration.hpp"

#include "estimation/ensemble.hpp"
#include "estimation/fim.hpp"
#include "estimation/simulators.hpp"
#include "estimation/tbsim.hpp"

namespace geovex {

// Exposes simulation in stages: a SimulatorFactory holds the settings and is called with
// covariances and a seed, while a SimulatorGenerator already has its covariances and is called
// with a seed alone. Static methods build both, and their overloads are tried in the order they
// are registered, so that order decides how a positional call is read. The module-level functions
// combine simulators, estimators and factories with locations.
void register_simulation_module(py::module_& m) {
    // No py::arg names are given, so its arguments can only be passed by position.
    m.def("simulator", &create_simulator);
    m.def("simulate", &simulate, py::arg("simulator"), py::arg("estimator"), py::arg("target_locs"),
          py::arg("neighborhood"), py::arg("data_locs"), py::arg("data"), py::arg("n_threads") = 0);

    // Neither class has a py::init, so Python obtains instances from functions that return them.
    // pybind11 looks up argument types when a call is made, so a method here may take a class
    // registered further down.
    py::class_<simulator_generator> generator(m, "SimulatorGenerator");
    // This seed is separate from the one given when the generator was built, and it is positional
    // only.
    generator.def("__call__", [](const simulator_generator& g, int seed) { return g(seed); });
    generator
        .def_static("Ensemble", &create_ensemble_simulator, py::arg("local_covs"), py::arg("sim_factory"),
                    py::arg("max_weight"), py::arg("power_a"), py::arg("seed"))
        .def_static(
            "FIM",
            [](const points& corners, const Covariance& cov, int seed, int nx, int ny, int nz, int n_threads,
               int n_base) {
                return create_fim_simulator_generator(corners, cov, seed, nx, ny, nz, n_threads, n_base);
            },
            py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
            py::arg("n_threads") = 0, py::arg("n_base_simulation_points") = 100)
        .def_static(
            "FIM",
            [](const points& corners, const std::vector<Covariance>& covs, int seed, int nx, int ny, int nz,
               int n_threads, int n_base) {
                return create_fim_simulator_generator(corners, covs, seed, nx, ny, nz, n_threads, n_base);
            },
            py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
            py::arg("n_threads") = 0, py::arg("n_base_simulation_points") = 100)
        .def_static(
            "FIM",
            [](const points& corners, const Covariance& cov, int seed, int n, int n_threads, int n_base) {
                // Six positional arguments never reach this form: FIM(corners, cov, 7, 64, 4, 50)
                // fits the first one as nx = 64, ny = 4, nz = 50. To set the base points with a
                // single n, name the argument: FIM(corners, cov, 7, 64, 4,
                // n_base_simulation_points=50).
                return create_fim_simulator_generator(corners, cov, seed, n, n, n, n_threads, n_base);
            },
            py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("n") = 128, py::arg("n_threads") = 0,
            py::arg("n_base_simulation_points") = 100)
        .def_static(
            "FIM",
            [](const points& corners, const std::vector<Covariance>& covs, int seed, int n, int n_threads,
               int n_base) {
                return create_fim_simulator_generator(corners, covs, seed, n, n, n, n_threads, n_base);
            },
            py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("n") = 128, py::arg("n_threads") = 0,
            py::arg("n_base_simulation_points") = 100)
        .def_static(
            "TBSIM",
            [](const points& corners, const Covariance& cov, int seed, int n, int n_threads, int n_base) {
                // n is passed once, not three times as in FIM, and the two TBSIM forms differ only
                // in taking one Covariance or a list.
                return create_tbsim_simulator_generator(corners, cov, seed, n, n_threads, n_base);
            },
            py::arg("corners"), py::arg("cov"), py::arg("seed"), py::arg("n") = 600, py::arg("n_threads") = 0,
            py::arg("n_base_simulation_points") = 100)
        .def_static(
            "TBSIM",
            [](const points& corners, const std::vector<Covariance>& covs, int seed, int n, int n_threads,
               int n_base) { return create_tbsim_simulator_generator(corners, covs, seed, n, n_threads, n_base); },
            py::arg("corners"), py::arg("covs"), py::arg("seed"), py::arg("n") = 600, py::arg("n_threads") = 0,
            py::arg("n_base_simulation_points") = 100)
        .def_static("Pool", &create_simulator_pool, py::arg("simulators"));

    // Calling a factory takes a list of covariances even though the keyword is the singular cov.
    py::class_<simulator_factory> factory(m, "SimulatorFactory");
    factory
        .def_static(
            "FIM",
            [](const points& corners, int nx, int ny, int nz, int n_threads) {
                // Chosen when all three counts are given; FIM(corners, 64, 4) lacks nz and falls
                // to the next form as n = 64, n_threads = 4.
                return create_fim_factory(corners, nx, ny, nz, n_threads);
            },
            py::arg("corners"), py::arg("nx"), py::arg("ny"), py::arg("nz"), py::arg("n_threads") = 0)
        .def_static(
            "FIM",
            [](const points& corners, int n, int n_threads) { return create_fim_factory(corners, n, n, n, n_threads); },
            py::arg("corners"), py::arg("n") = 128, py::arg("n_threads") = 0)
        .def_static("TBSIM", &create_tbsim_factory, py::arg("corners"), py::arg("n") = 600)
        .def(
            "__call__",
            [](const simulator_factory& f, const std::vector<Covariance>& cov, int seed) { return f(cov, seed); },
            py::arg("cov"), py::arg("seed"));

    // All seven arguments are required, n_threads included. max_weight comes before power_a, as in
    // SimulatorGenerator.Ensemble but the reverse of IDW and EnsembleEstimation.
    m.def("unconditional_ensemble_simulation", &unconditional_ensemble_simulation, py::arg("locs"),
          py::arg("local_covs"), py::arg("simulator_factory"), py::arg("max_weight"), py::arg("power_a"),
          py::arg("seed"), py::arg("n_threads"));
}

}  // namespace geovex
