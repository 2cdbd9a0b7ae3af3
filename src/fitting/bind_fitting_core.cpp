// Bindings of the cross-validation error, the covariance search and the ellipsoid
// search. The searches and errors run with the interpreter lock released; a Python
// error function takes it back for each call (module/py_worker_call.hpp).
#include "fitting/bind_fitting.hpp"

#include <stdexcept>

#include "fitting/covariance_search.hpp"
#include "fitting/cv_error.hpp"
#include "fitting/ellipsoid_search.hpp"
#include "module/py_worker_call.hpp"
#include "module/release_gil.hpp"

// Python entry points for the covariance and ellipsoid searches and their error measures, each a
// thin layer that passes its arguments on by position. pybind11 converts the arguments with the
// interpreter lock held, the call guard then releases it around the body, and the result is
// converted once the lock is back. An error function made by IDW or Custom travels as one opaque
// object into optimize_covariance. The opaque mark has to stand at global scope ahead of the
// bindings that use the type, or a std::function conversion could take the place of the class
// registered below.
PYBIND11_MAKE_OPAQUE(geovex::covariance_error_function)

namespace geovex {

namespace {

using release = py::call_guard<ReleaseGil>;

// The error function of CovarianceErrorFunction.Custom: the callback gets a new list
// of Covariance copies and the thread count, one call at a time.
struct PythonErrorFunction {
    // Copying the error function copies this member too, so it must stay copyable for the
    // std::function-style wrapper to hold it.
    PythonCallable callback;
    double operator()(const std::vector<Covariance>& cov, int n_threads) const {
        // Reached with the lock released from optimize_covariance and with it held from __call__,
        // so the callback wrapper has to cope with both states. The Python result must convert to
        // a double.
        return callback.call<double>(cov, n_threads);
    }
};

}  // namespace

// The lambda's parameters, the forwarded call and the py::arg list must keep one order. pybind11
// checks only the number of names, so two swapped doubles such as min_range and max_range would
// compile and silently trade places.
void bind_optimize_ellipsoid_using_idw(py::module_& m) {
    m.def(
        "optimize_ellipsoid_using_idw",
        [](const points& data_locs, const std::vector<double>& data, const Kernel* cov_kernel, double min_range,
           double max_range, double power_a, double max_distance, int max_nei_size, int min_partition_size,
           int max_partition_size, int n_partitions, double regularization_const, int n_centers, int n_rays,
           int n_scales, int n_iterations, int n_iterations_without_upgrade, double tol, int seed, int n_threads,
           bool debug) {
            // The None check runs after the lock is released. That works because it throws a plain
            // C++ exception, and unwinding restores the lock before pybind11 turns it into a
            // Python error.
            return optimize_ellipsoid_using_idw(data_locs, data, required_arg(cov_kernel), min_range, max_range,
                                                power_a, max_distance, max_nei_size, min_partition_size,
                                                max_partition_size, n_partitions, regularization_const, n_centers,
                                                n_rays, n_scales, n_iterations, n_iterations_without_upgrade, tol, seed,
                                                n_threads, debug);
        },
        py::arg("data_locs"), py::arg("data"),
          py::arg("cov_kernel"), py::arg("min_range"), py::arg("max_range"), py::arg("power_a"),
          py::arg("max_distance"), py::arg("max_nei_size"), py::arg("min_partition_size"),
          py::arg("max_partition_size"), py::arg("n_partitions"), py::arg("regularization_const"),
          py::arg("n_centers"), py::arg("n_rays"), py::arg("n_scales"), py::arg("n_iterations"),
          py::arg("n_iterations_without_upgrade"), py::arg("tol"), py::arg("seed") = 12315,
          py::arg("n_threads") = 0, py::arg("debug") = true, release());
}

// Here cov_kernel is the fourth argument, after the ellipsoid, and the search limits come in
// min/max pairs. Everything up to tol is required; only seed, n_threads and debug have defaults.
void bind_optimize_covariance_using_idw(py::module_& m) {
    m.def(
        "optimize_covariance_using_idw",
        [](const points& data_locs, const std::vector<double>& data, const Ellipsoid* ellipsoid,
           const Kernel* cov_kernel, int n_kernels, int n_covs, double delta_angle, double min_str_range,
           double max_str_range, double min_sill, double max_sill, double min_range, double max_range,
           double power_a, double max_distance, int max_nei_size, int min_partition_size, int max_partition_size,
           int n_partitions, double regularization_const, int n_centers, int n_rays, int n_scales, int n_iterations,
           int n_iterations_without_upgrade, double tol, int seed, int n_threads, bool debug) {
            // Argument evaluation order is unspecified, so with both objects None either check may
            // fire first; both raise the same empty RuntimeError.
            return optimize_covariance_using_idw(
                data_locs, data, required_arg(ellipsoid), required_arg(cov_kernel), n_kernels, n_covs, delta_angle,
                min_str_range, max_str_range, min_sill, max_sill, min_range, max_range, power_a, max_distance,
                max_nei_size, min_partition_size, max_partition_size, n_partitions, regularization_const, n_centers,
                n_rays, n_scales, n_iterations, n_iterations_without_upgrade, tol, seed, n_threads, debug);
        },
        py::arg("data_locs"), py::arg("data"),
          py::arg("ellipsoid"), py::arg("cov_kernel"), py::arg("n_kernels"), py::arg("n_covs"),
          py::arg("delta_angle"), py::arg("min_str_range"), py::arg("max_str_range"), py::arg("min_sill"),
          py::arg("max_sill"), py::arg("min_range"), py::arg("max_range"), py::arg("power_a"),
          py::arg("max_distance"), py::arg("max_nei_size"), py::arg("min_partition_size"),
          py::arg("max_partition_size"), py::arg("n_partitions"), py::arg("regularization_const"),
          py::arg("n_centers"), py::arg("n_rays"), py::arg("n_scales"), py::arg("n_iterations"),
          py::arg("n_iterations_without_upgrade"), py::arg("tol"), py::arg("seed") = 12315,
          py::arg("n_threads") = 0, py::arg("debug") = true, release());
}

// The tail of this signature is n_threads, then seed, the reverse of the two searches above. Both
// are ints, so a positional call ending in 4, 7 means 4 threads and seed 7 here, but seed 4 and 7
// threads there.
void bind_compute_ellipsoid_error_idw(py::module_& m) {
    m.def(
        "compute_ellipsoid_error_idw",
        [](const Ellipsoid* ellipsoid, const Kernel* cov_kernel, const Folds& folds, double max_distance,
           int max_size, double power_a, int min_partition_size, int max_partition_size, int n_partitions,
           double regularization_const, int n_threads, int seed) {
            return compute_ellipsoid_error_idw(required_arg(ellipsoid), required_arg(cov_kernel), folds, max_distance,
                                               max_size, power_a, min_partition_size, max_partition_size, n_partitions,
                                               regularization_const, n_threads, seed);
        },
        py::arg("ellipsoid"), py::arg("cov_kernel"),
          py::arg("folds"), py::arg("max_distance"), py::arg("max_size"), py::arg("power_a"),
          py::arg("min_partition_size"), py::arg("max_partition_size"), py::arg("n_partitions"),
          py::arg("regularization_const"), py::arg("n_threads") = 0, py::arg("seed") = 2131, release());
}

// Bound straight to the C++ function, since no argument is a single object that needs the None
// check. The cast spells out the exact parameter types, so it must be edited together with the
// declaration of compute_covariance_error_idw.
void bind_compute_covariance_error_idw(py::module_& m) {
    m.def("compute_covariance_error_idw",
          py::overload_cast<const std::vector<Covariance>&, const Folds&, double, int, double, int, int, int, double,
                            int, int>(&compute_covariance_error_idw), py::arg("cov"), py::arg("folds"),
          py::arg("max_distance"), py::arg("max_size"), py::arg("power_a"), py::arg("min_partition_size"),
          py::arg("max_partition_size"), py::arg("n_partitions"), py::arg("regularization_const"),
          py::arg("n_threads") = 0, py::arg("seed") = 2131, release());
}

// Takes the error function by pointer so that None raises RuntimeError, then decides whether the
// search may use worker threads before handing over the nested candidate lists.
void bind_optimize_covariance(py::module_& m) {
    m.def(
        "optimize_covariance",
        [](const std::vector<std::vector<Covariance>>& covs, const covariance_error_function* error_function_ptr,
           int n_iterations, int n_iterations_without_upgrade, int n_threads, bool debug) {
            // A reference is enough: the Python caller's argument keeps the object alive until the
            // search returns.
            const covariance_error_function& error_function = required_arg(error_function_ptr);
            // Started from inside a Python error function, this thread holds the module
            // mutex that the workers' Python calls would wait for: the same blocks then
            // run here, one after another.
            const bool on_calling_thread =
                error_function.target<PythonErrorFunction>() != nullptr && python_call_in_progress();
            // Both conditions are needed. A Custom function used at top level gives true and
            // false, so workers run; the same function used inside a running callback gives true
            // and true, so the search stays on this thread. An IDW function has no
            // PythonErrorFunction target, so the test stops at the first condition and workers are
            // used even inside a callback.
            return optimize_covariance(covs, error_function, n_iterations, n_iterations_without_upgrade,
                                       n_threads, debug, on_calling_thread);
        },
        py::arg("covs"), py::arg("error_function"), py::arg("n_iterations") = 8000,
        py::arg("n_iterations_without_upgrade") = 8000, py::arg("n_threads") = 0, py::arg("debug") = false,
        release());
}

// There is no constructor, so Python obtains an instance through the two static factories. IDW
// builds its function with the lock released; Custom has no guard because it handles a Python
// object, whose reference count may change only under the lock.
void bind_covariance_error_function(py::module_& m) {
    py::class_<covariance_error_function>(m, "CovarianceErrorFunction", py::module_local())
        .def_static("IDW", &create_covariance_idw_error, py::arg("folds"), py::arg("max_distance"),
                    py::arg("power_a") = 3, py::arg("min_partition_size") = 15, py::arg("max_partition_size") = 25,
                    py::arg("n_partitions") = 5, py::arg("regularization_const") = 0.001, py::arg("seed") = 21314,
                    release())
        .def_static(
            "Custom",
            [](py::object python_callback) {
                // Moving hands over the reference that the argument already owns, so the callable
                // lives as long as the error function that wraps it.
                return covariance_error_function(PythonErrorFunction{PythonCallable(std::move(python_callback))});
            },
            py::arg("python_callback"))
        .def(
            "__call__",
            [](const covariance_error_function& f, const std::vector<Covariance>& covariance, int n_threads) {
                // Runs without the release guard, so the lock is held on entry, unlike in the
                // searches.
                return f(covariance, n_threads);
            },
            py::arg("covariance"), py::arg("n_threads") = 0);
}

// Only a constructor is exposed: Python can neither read nor change the settings afterwards and
// builds a new record instead. The keyword is max_partitions_size here but max_partition_size in
// the functions above, and callers must use each as spelled.
void bind_ellipsoid_optimization_parameters(py::module_& m) {
    py::class_<ellipsoid_optimization_parameters>(m, "EllipsoidOptimizationParameters", py::module_local())
        .def(py::init([](double power_a, int max_nei_size, int min_partition_size, int max_partitions_size,
                         int n_partitions, int n_centers, int n_rays, int n_scales, int n_iterations,
                         int n_iterations_without_upgrade, double tol, double regularization_const, int seed,
                         int n_threads, bool debug) {
                 // The values fill the record by position, so this list must follow its field
                 // order. Note that regularization_const comes after tol here, while
                 // optimize_ellipsoid_using_idw takes it before n_centers.
                 return ellipsoid_optimization_parameters{power_a,
                                                          max_nei_size,
                                                          min_partition_size,
                                                          max_partitions_size,
                                                          n_partitions,
                                                          n_centers,
                                                          n_rays,
                                                          n_scales,
                                                          n_iterations,
                                                          n_iterations_without_upgrade,
                                                          tol,
                                                          regularization_const,
                                                          seed,
                                                          n_threads,
                                                          debug};
             }),
             py::arg("power_a") = 3, py::arg("max_nei_size") = 400, py::arg("min_partition_size") = 15,
             py::arg("max_partitions_size") = 25, py::arg("n_partitions") = 4, py::arg("n_centers") = 10,
             py::arg("n_rays") = 400, py::arg("n_scales") = 8, py::arg("n_iterations") = 150,
             py::arg("n_iterations_without_upgrade") = 50, py::arg("tol") = 0.002,
             py::arg("regularization_const") = 0.025, py::arg("seed") = 1231, py::arg("n_threads") = 0,
             py::arg("debug") = false);
}

// The default record is converted to a Python object while this function is being defined, so
// bind_ellipsoid_optimization_parameters must already have run or the module import fails. That
// one object then serves each call that omits the argument.
void bind_optimize_ellipsoid(py::module_& m) {
    m.def(
        "optimize_ellipsoid",
        [](const points& data_locs, const std::vector<double>& data, const Kernel* cov_kernel, double min_range,
           double max_range, const ellipsoid_optimization_parameters* parameters) {
            // The default covers only an omitted argument; an explicit None for parameters still
            // raises.
            return optimize_ellipsoid(data_locs, data, required_arg(cov_kernel), min_range, max_range,
                                      required_arg(parameters));
        },
        py::arg("data_locs"), py::arg("data"), py::arg("cov_kernel"),
          py::arg("min_range"), py::arg("max_range"), py::arg("parameters") = ellipsoid_optimization_parameters(),
          release());
}

}  // namespace geovex
