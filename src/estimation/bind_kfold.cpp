// register_kfold_module: spatial folds and the three cross-validations. Each runs
// with the interpreter lock released (arguments are converted before, the result
// after); nothing inside touches Python objects.
#include "module/registration.hpp"

#include "estimation/kfold.hpp"
#include "module/release_gil.hpp"

namespace geovex {

// Binds fold creation and the cross-validations as plain functions, all carrying the same call
// guard. The seeds default to constants, so calls that omit seed pass the same one every time.
void register_kfold_module(py::module_& m) {
    using release = py::call_guard<ReleaseGil>;
    // overload_cast selects one create_folds overload, so its type list must match the C++
    // declaration exactly. Unlike the validations below, max_size has no default here.
    m.def("create_folds",
          py::overload_cast<const points&, const std::vector<double>&, double, int, int, int>(&create_folds),
          py::arg("data_locs"), py::arg("data"), py::arg("max_distance"), py::arg("max_size"), py::arg("n_centers"),
          py::arg("seed") = 21315, release());
    // power_a sits between max_size and min_partition_size, so the sixth positional argument is
    // power_a here but min_partition_size in the two kriging versions. data_values is taken by
    // value, which gives the function its own vector.
    m.def("kfold_cross_validation_using_idw",
          py::overload_cast<const points&, std::vector<double>, const std::vector<Covariance>&, double, int, double,
                            int, int, int, int, int>(&kfold_cross_validation_using_idw),
          py::arg("data_locs"),
          py::arg("data_values"), py::arg("covs"), py::arg("max_distance"), py::arg("max_size") = -1,
          py::arg("power_a") = 3.0, py::arg("min_partition_size") = 10, py::arg("max_partition_size") = 40,
          py::arg("n_partition_size") = 15, py::arg("n_threads") = 0, py::arg("seed") = 123451, release());
    // No mean is asked for, unlike in SimpleKriging.
    m.def("kfold_cross_validation_using_sk", &kfold_cross_validation_using_sk, py::arg("data_locs"),
          py::arg("data_values"), py::arg("covs"), py::arg("max_distance"), py::arg("max_size") = -1,
          py::arg("min_partition_size") = 10, py::arg("max_partition_size") = 40, py::arg("n_partition_size") = 15,
          py::arg("n_threads") = 0, py::arg("seed") = 123451, release());
    m.def("kfold_cross_validation_using_ok", &kfold_cross_validation_using_ok, py::arg("data_locs"),
          py::arg("data_values"), py::arg("covs"), py::arg("max_distance"), py::arg("max_size") = -1,
          py::arg("min_partition_size") = 10, py::arg("max_partition_size") = 40, py::arg("n_partition_size") = 15,
          py::arg("n_threads") = 0, py::arg("seed") = 123451, release());
}

}  // namespace geovex
