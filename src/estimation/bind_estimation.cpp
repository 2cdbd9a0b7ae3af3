// register_estimation_module: the Estimator class, the IDW estimators and the
// kriging functions and estimators, in the order Python sees them. Every call holds
// the interpreter lock; nothing in the parallel loops calls back into Python.
#include "module/registration.hpp"

#include "estimation/ensemble.hpp"
#include "estimation/idw.hpp"
#include "estimation/kriging.hpp"

namespace geovex {

// Binds estimation in two styles: the compute_ functions take targets, data and search settings in
// one call, while IDW, EnsembleEstimation, OrdinaryKriging and SimpleKriging take settings without
// locations or data, which are what Estimator's __call__ receives. The py::arg names attach to the
// C++ parameters by position, so reordering them changes which parameter a keyword reaches, and
// two parameters of one type can be swapped without a compile error.
void register_estimation_module(py::module_& m) {
    // There is no py::init, so Python cannot construct an Estimator directly; instances have to
    // come from C++ functions that return one.
    py::class_<Estimator>(m, "Estimator")
        .def(
            "__call__",
            [](const Estimator& e, const points& target_locs, const Neighborhood& neighborhood,
               const points& data_locs, const std::vector<double>& data,
               int n_threads) { return e(target_locs, neighborhood, data_locs, data, n_threads); },
            py::arg("target_locs"), py::arg("neighborhood"), py::arg("data_locs"), py::arg("data"),
            py::arg("n_threads") = 0);

    // A leading float (or no argument) selects the power form; a leading list of
    // Covariance, or the keyword covs, the covariance form.
    m.def(
        "IDW",
        [](double power_a, double max_weight, int max_neighbors, double max_radius, int max_neighbors_octant,
           const std::vector<int>& dhids, int max_neis_by_dhid) {
            return create_idw_estimator(power_a, max_weight, max_neighbors, max_radius, max_neighbors_octant, dhids,
                                        max_neis_by_dhid);
        },
        py::arg("power_a") = 2.0, py::arg("max_weight") = 0.9, py::arg("max_neighbors") = -1,
        py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("dhids") = std::vector<int>{},
        py::arg("max_neis_by_dhid") = -1);
    // The extra leading parameter moves the others one place: IDW(3.0, 0.8) sets power_a and
    // max_weight, while IDW([c], 3.0, 0.8) needs the list first to set the same two.
    m.def(
        "IDW",
        [](const std::vector<Covariance>& covs, double power_a, double max_weight, int max_neighbors,
           double max_radius, int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid) {
            // The call picks the create_idw_estimator overload from its argument types; a plain
            // pointer to the overloaded name would be ambiguous in m.def.
            return create_idw_estimator(covs, power_a, max_weight, max_neighbors, max_radius, max_neighbors_octant,
                                        dhids, max_neis_by_dhid);
        },
        py::arg("covs"), py::arg("power_a") = 2.0, py::arg("max_weight") = 0.9, py::arg("max_neighbors") = -1,
        py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("dhids") = std::vector<int>{},
        py::arg("max_neis_by_dhid") = -1);

    m.def("EnsembleEstimation", &create_ensemble_estimator, py::arg("local_covs"), py::arg("ellipsoid_search"),
          py::arg("max_neighbors"), py::arg("max_distance"), py::arg("max_cov_neis"), py::arg("max_neis_octant"),
          py::arg("power_a"), py::arg("max_weight"), py::arg("run_normalization") = true, py::arg("use_sk") = false,
          py::arg("sk_mean") = 0.0, py::arg("dhids") = std::vector<int>{}, py::arg("max_neis_by_dhid") = -1);

    // The fifth positional argument is mean here but neighborhood in compute_ordinary_kriging, so
    // a positional call cannot be moved from one to the other unchanged.
    m.def("compute_simple_kriging", &compute_simple_kriging, py::arg("target_locs"), py::arg("data_locs"),
          py::arg("data"), py::arg("covs"), py::arg("mean"), py::arg("neighborhood"), py::arg("max_neighbors"),
          py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("n_threads") = 0,
          py::arg("dhids") = std::vector<int>{}, py::arg("max_neis_by_dhid") = -1);
    m.def("compute_ordinary_kriging", &compute_ordinary_kriging, py::arg("target_locs"), py::arg("data_locs"),
          py::arg("data"), py::arg("covs"), py::arg("neighborhood"), py::arg("max_neighbors"),
          py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("n_threads") = 0,
          py::arg("dhids") = std::vector<int>{}, py::arg("max_neis_by_dhid") = -1);
    // No n_threads here, so dhids is the fifth positional argument, directly after
    // max_neighbors_octant; the compute_ functions have n_threads between the two.
    m.def("OrdinaryKriging", &create_ok_estimator, py::arg("covs"), py::arg("max_neighbors"),
          py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("dhids") = std::vector<int>{},
          py::arg("max_neis_by_dhid") = -1);
    // mean is required and comes second: SimpleKriging(covs, 16) reads 16 as the mean and fails
    // because max_neighbors is absent.
    m.def("SimpleKriging", &create_sk_estimator, py::arg("covs"), py::arg("mean"), py::arg("max_neighbors"),
          py::arg("max_radius") = -1.0, py::arg("max_neighbors_octant") = -1, py::arg("dhids") = std::vector<int>{},
          py::arg("max_neis_by_dhid") = -1);
}

}  // namespace geovex
