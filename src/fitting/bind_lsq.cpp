// Bindings of the least-squares covariance fits. Both release the interpreter lock:
// the solver's threads touch only converted copies.
#include "fitting/bind_fitting.hpp"

#include <stdexcept>

#include "fitting/kfold_fit.hpp"
#include "fitting/local_fields.hpp"
#include "fitting/varmap_fit.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {
using release = py::call_guard<ReleaseGil>;
}

// Gives Python three least-squares fits, for local ellipsoids, for one ellipsoid over folds and
// for a covariance from variogram lags, plus the settings record that the first of them takes.
// Each wrapper turns the covariance name into its C++ value with parse_cov_type and forwards the
// rest by position, with the interpreter lock released throughout. The record is filled by
// position as well, so its constructor arguments must follow its field order. It has to be
// registered before the local fit for that function's signature to show the Python class name.
void register_ellipsoid_lbfgs_parameters(py::module_& m) {
    py::class_<ellipsoid_lbfgs_parameters>(m, "EllipsoidLBFGSParameters", py::module_local())
        .def(py::init([](double regularization_const, double cauchy_loss, int min_partition_size,
                         int max_partition_size, int n_partitions, int n_iterations, int seed, int n_threads,
                         bool debug) {
                 return ellipsoid_lbfgs_parameters{regularization_const, cauchy_loss, min_partition_size,
                                                   max_partition_size, n_partitions, n_iterations,
                                                   seed, n_threads, debug};
             }),
             py::arg("regularization_const") = 1, py::arg("cauchy_loss") = 0, py::arg("min_partition_size") = 15,
             py::arg("max_partition_size") = 30, py::arg("n_partitions") = 7, py::arg("n_iterations") = 1000,
             py::arg("seed") = 123151, py::arg("n_threads") = 0, py::arg("debug") = false);
}

// The settings record is the last argument and has no default, so the caller must build one, even
// if only with the constructor's defaults. Note that center_max_size is a double, while
// center_size and local_center_size are ints and reject a Python float.
void register_optimize_local_ellipsoids_using_lbfgs(py::module_& m) {
    m.def(
        "optimize_local_ellipsoids_using_lbfgs",
        [](const points& data_locs, const std::vector<double>& data, const std::string& cov_type, int n_centers,
           int n_local_centers, double center_max_size, int center_size, int local_center_size,
           double max_local_range, const ellipsoid_lbfgs_parameters* ellipsoid_opt_params) {
            // Same outcome as required_arg: None gives a RuntimeError with an empty message. Being
            // first, it is reported before cov_type is parsed, and it must precede the dereference
            // below.
            if (!ellipsoid_opt_params) throw std::runtime_error("");
            return optimize_local_ellipsoids_using_lbfgs(data_locs, data, parse_cov_type(cov_type), n_centers,
                                                         n_local_centers, center_max_size, center_size,
                                                         local_center_size, max_local_range, *ellipsoid_opt_params);
        },
        py::arg("data_locs"), py::arg("data"), py::arg("cov_type"), py::arg("n_centers"), py::arg("n_local_centers"),
        py::arg("center_max_size"), py::arg("center_size"), py::arg("local_center_size"),
        py::arg("max_local_range"), py::arg("ellipsoid_opt_params"), release());
}

// Takes its settings one by one, and the defaults are not those of EllipsoidLBFGSParameters:
// regularization_const is 0 against 1, max_partition_size 25 against 30, and the seed differs too.
// A change to one set does not carry over to the other.
void register_optimize_ellipsoid_using_kfold(py::module_& m) {
    m.def(
        "optimize_ellipsoid_using_kfold",
        [](const Folds& folds, const std::string& cov_type, double r1_max, double r2_max, double r3_max,
           double regularization_const, double cauchy_loss, int min_partition_size, int max_partition_size,
           int n_partitions, int n_iterations, int seed, int n_threads, bool debug) {
            // The closing nullptr fills a C++ parameter that Python callers have no way to set.
            return optimize_ellipsoid_using_kfold(folds, parse_cov_type(cov_type), r1_max, r2_max, r3_max,
                                                  regularization_const, cauchy_loss, min_partition_size,
                                                  max_partition_size, n_partitions, n_iterations, seed, n_threads,
                                                  debug, nullptr);
        },
        py::arg("folds"), py::arg("cov_type"), py::arg("r1_max"), py::arg("r2_max"), py::arg("r3_max"),
        py::arg("regularization_const") = 0.0, py::arg("cauchy_loss") = 0.0, py::arg("min_partition_size") = 15,
        py::arg("max_partition_size") = 25, py::arg("n_partitions") = 7, py::arg("n_iterations") = 1000,
        py::arg("seed") = 123145, py::arg("n_threads") = 0, py::arg("debug") = false, release());
}

// The range limits are grouped as three minima and then three maxima, not in pairs. Limits of 1 to
// 100, 2 to 50 and 3 to 10 are therefore passed as 1, 2, 3, 100, 50, 10. Unlike in the k-fold fit,
// seed is required and debug defaults to true.
void register_extract_covariance_from_varmap(py::module_& m) {
    m.def(
        "extract_covariance_from_varmap",
        [](const points& lags, std::vector<double> variogram, std::vector<double> weight, int n_structures,
           const std::string& cov_kernel, double min_r1, double min_r2, double min_r3, double max_r1, double max_r2,
           double max_r3, double total_sill, int n_iterations, double b, double cauchy_loss,
           double regularization_const, double threshold, int seed, int n_threads, bool debug) {
            // The variogram and weight vectors arrive by value, as copies converted from Python,
            // so they can be moved on without a second copy and without touching the caller's
            // lists. Here cov_kernel is a name to parse, not a Kernel object as in the ellipsoid
            // searches.
            return extract_covariance_from_varmap(lags, std::move(variogram), std::move(weight), n_structures,
                                                  parse_cov_type(cov_kernel), min_r1, min_r2, min_r3, max_r1, max_r2,
                                                  max_r3, total_sill, n_iterations, b, cauchy_loss,
                                                  regularization_const, threshold, seed, n_threads, debug);
        },
        py::arg("lags"), py::arg("variogram"), py::arg("weight"), py::arg("n_structures"), py::arg("cov_kernel"),
        py::arg("min_r1"), py::arg("min_r2"), py::arg("min_r3"), py::arg("max_r1"), py::arg("max_r2"),
        py::arg("max_r3"), py::arg("total_sill"), py::arg("n_iterations"), py::arg("b"), py::arg("cauchy_loss"),
        py::arg("regularization_const"), py::arg("threshold"), py::arg("seed"), py::arg("n_threads") = 0,
        py::arg("debug") = true, release());
}

}  // namespace geovex
