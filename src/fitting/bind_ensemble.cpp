// Bindings of the local covariance field and the ensemble operations over it. The
// computations release the interpreter lock: they read only converted copies and
// the objects behind their reference arguments, and never call back into Python.
#include "fitting/bind_fitting.hpp"

#include <stdexcept>

#include "estimation/ensemble.hpp"
#include "estimation/local_covariances.hpp"
#include "estimation/local_ellipsoids.hpp"
#include "fitting/local_fields.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {
using release = py::call_guard<ReleaseGil>;
}  // namespace

// The object is checked before Python receives it: an exception from check() makes the constructor
// fail and no instance exists. The properties have no setters, so the checked lists cannot be
// replaced afterwards. Each getter returns a copy, so editing the returned list leaves the object
// as it was, and reading a property inside a loop converts the whole vector again each time.
void register_local_covariances(py::module_& m) {
    py::class_<LocalCovariances>(m, "LocalCovariances", py::module_local())
        .def(py::init([](const points& centers, const std::vector<std::vector<Covariance>>& covariances,
                         const std::vector<double>& errors) {
                 LocalCovariances lc{centers, covariances, errors};
                 lc.check("LocalCovariances");
                 return lc;
             }),
             py::arg("centers"), py::arg("covariances"), py::arg("errors"))
        .def_property_readonly("covariances", [](const LocalCovariances& lc) { return lc.covariances; })
        .def_property_readonly("centers", [](const LocalCovariances& lc) { return lc.centers; })
        .def_property_readonly("errors", [](const LocalCovariances& lc) { return lc.errors; });
}

void register_optimize_local_ellipsoids(py::module_& m) {
    // The default parameters object is converted to Python while this function registers it, so
    // its class must already be bound; otherwise importing the module fails here. That one object
    // then serves every call that omits the argument, which is why the lambda takes it as pointer
    // to const.
    m.def(
        "optimize_local_ellipsoids",
        [](const points& data_locs, const std::vector<double>& data, const Kernel* cov_kernel, double min_range,
           double max_range, int n_centers, double center_max_size, int center_size,
           const ellipsoid_optimization_parameters* ellipsoid_opt_params) {
            return optimize_local_ellipsoids(data_locs, data, required_arg(cov_kernel), min_range, max_range, n_centers,
                                             center_max_size, center_size, required_arg(ellipsoid_opt_params));
        },
        py::arg("data_locs"), py::arg("data"), py::arg("cov_kernel"), py::arg("min_range"), py::arg("max_range"),
        py::arg("n_centers"), py::arg("center_max_size"), py::arg("center_size"),
        py::arg("ellipsoid_opt_params") = ellipsoid_optimization_parameters(), release());
}

void register_ensemble_estimation(py::module_& m) {
    // Among the pointer arguments only data_nei is optional: None arrives as a null pointer and is
    // passed on as it is, while local_covs and search_ellipsoid go through required_arg. The call
    // is positional with runs of neighbouring integers and doubles, so a swapped pair would
    // compile and silently change the result; keep the lambda, the call and the py::arg list in
    // step.
    m.def(
        "ensemble_estimation",
        [](const points& target_locs, const points& data_locs, const std::vector<double>& data,
           const LocalCovariances* local_covs, const Ellipsoid* search_ellipsoid, int max_size, double max_distance,
           int max_cov_neis, int max_neis_octant, double power_a, double max_weight, int n_threads,
           bool run_normalization, const Neighborhood* data_nei, bool use_sk, double sk_mean,
           const std::vector<int>& dhids, int max_neis_by_dhid) {
            return ensemble_estimation(target_locs, data_locs, data, required_arg(local_covs),
                                       required_arg(search_ellipsoid), max_size, max_distance, max_cov_neis,
                                       max_neis_octant, power_a, max_weight, n_threads, run_normalization, data_nei,
                                       use_sk, sk_mean, dhids, max_neis_by_dhid, "ensemble_estimation");
        },
        py::arg("target_locs"), py::arg("data_locs"), py::arg("data"), py::arg("local_covs"),
        py::arg("search_ellipsoid"), py::arg("max_size"), py::arg("max_distance"), py::arg("max_cov_neis"),
        py::arg("max_neis_octant"), py::arg("power_a"), py::arg("max_weight"), py::arg("n_threads") = 0,
        py::arg("run_normalization") = true, py::arg("data_nei") = py::none(), py::arg("use_sk") = false,
        py::arg("sk_mean") = 0.0, py::arg("dhids") = std::vector<int>{}, py::arg("max_neis_by_dhid") = -1,
        release());
}

void register_ensemble_simulation(py::module_& m) {
    // The parameter simulator_factory has the same name as its type, so inside the lambda the name
    // means the pointer and the type cannot be named plainly. All three pointers are required
    // here, unlike the neighbourhood of ensemble_estimation. The seed has no default, so each
    // caller must choose one, and everything after it can be left out.
    m.def(
        "ensemble_simulation",
        [](const points& target_locs, const points& data_locs, const std::vector<double>& data,
           const LocalCovariances* local_covs, const Ellipsoid* search_ellipsoid,
           const simulator_factory* simulator_factory, int max_size, double max_distance, int max_cov_neis,
           int max_neis_octant, double power_a, double max_weight, int seed, int n_threads,
           const std::vector<int>& dhids, int max_neis_by_dhid) {
            return ensemble_simulation(target_locs, data_locs, data, required_arg(local_covs),
                                       required_arg(search_ellipsoid), required_arg(simulator_factory), max_size,
                                       max_distance, max_cov_neis, max_neis_octant, power_a, max_weight, seed,
                                       n_threads, dhids, max_neis_by_dhid);
        },
        py::arg("target_locs"), py::arg("data_locs"), py::arg("data"), py::arg("local_covs"),
        py::arg("search_ellipsoid"), py::arg("simulator_factory"), py::arg("max_size"), py::arg("max_distance"),
        py::arg("max_cov_neis"), py::arg("max_neis_octant"), py::arg("power_a"), py::arg("max_weight"),
        py::arg("seed"), py::arg("n_threads") = 0, py::arg("dhids") = std::vector<int>{},
        py::arg("max_neis_by_dhid") = -1, release());
}

void register_ensemble_model(py::module_& m) {
    // Taking the address works only while ensemble_model has a single overload; a second one would
    // make the expression ambiguous and call for py::overload_cast. With no defaults, Python must
    // supply all seven arguments.
    m.def("ensemble_model", &ensemble_model, py::arg("w"), py::arg("r1"), py::arg("r2"), py::arg("r3"),
          py::arg("azimuth"), py::arg("dip"), py::arg("rake"), release());
}

void register_ensemble_ellipsoid(py::module_& m) {
    m.def("ensemble_ellipsoid", &ensemble_ellipsoid, py::arg("w"), py::arg("ellipsoids"), release());
}

void register_ensemble_local_ellipsoids(py::module_& m) {
    // The defaults belong to this binding and apply to Python callers only; a change here does not
    // reach C++ code that calls the function directly. Arguments without a default come first, so
    // a call can stop after ellipsoid_weights and name just the options it changes.
    m.def("ensemble_local_ellipsoids", &ensemble_local_ellipsoids, py::arg("target_locs"), py::arg("ellipsoid_locs"),
          py::arg("ellipsoids"), py::arg("ellipsoid_weights"), py::arg("n_neis") = 20, py::arg("max_radius") = -1,
          py::arg("max_neis_octant") = -1, py::arg("eps") = 0.01, py::arg("n_threads") = 0,
          py::arg("dhids") = std::vector<int>{}, py::arg("max_neis_by_dhid") = -1, release());
}

}  // namespace geovex
