// register_variogram_module: variogram models, the experimental variogram record,
// variogram computations and smoothing, in the order Python sees them.
#include "module/registration.hpp"

#include "covariance/exp_variogram.hpp"
#include "covariance/variogram_map.hpp"
#include "covariance/variogram_model.hpp"
#include "covariance/variogram_record.hpp"
#include "module/release_gil.hpp"
#include "spatial/ellipsoid.hpp"
#include "spatial/grid.hpp"

namespace geovex {

namespace {

// Binds the record as a class with a constructor and read accessors. The accessors return copies,
// so changing a returned list in Python leaves the record as it was.
void register_variogram_record(py::module_& m) {
    py::class_<experimental_variogram>(m, "ExperimentalVariogram")
        .def(py::init<const points&, const std::vector<double>&, const std::vector<int>&, const std::vector<int>&,
                      const points&>(),
             py::arg("lags"), py::arg("variogram"), py::arg("npairs"), py::arg("direction_id"),
             py::arg("directions"))
        .def("lags_by_dir", [](const experimental_variogram& v) { return v.lags_by_dir; })
        .def("lags", [](const experimental_variogram& v) { return v.lags; })
        .def("variogram", [](const experimental_variogram& v) { return v.variogram; })
        .def("npairs", [](const experimental_variogram& v) { return v.npairs; })
        .def("direction_ids", [](const experimental_variogram& v) { return v.direction_ids; })
        .def("directions", [](const experimental_variogram& v) { return v.directions; })
        .def(
            "get_variogram",
            [](const experimental_variogram& v, double azimuth, double dip) {
                // The angle pair is turned into a Direction here, while the overload below takes a
                // vector as it is. The two differ in argument count, so pybind11 can tell
                // f(azimuth, dip) from f(dir) even for positional calls.
                return v.get_variogram(Direction(azimuth, dip));
            },
            py::arg("azimuth"), py::arg("dip"))
        .def(
            "get_variogram", [](const experimental_variogram& v, const point& dir) { return v.get_variogram(dir); },
            py::arg("dir"))
        .def("get_variogram_by_direction_id", &experimental_variogram::get_variogram_by_direction_id,
             py::arg("direction_id"));
}

// The three aliases spell out full signatures, because compute_variogram is overloaded and its
// bare name has no single address. If a C++ signature changes, the matching static_cast stops
// compiling until its alias is updated.
void register_variogram_computations(py::module_& m) {
    using locations_form = experimental_variogram (*)(const points&, const points&, const std::vector<double>&, int,
                                                      int, int, int, int, double, int, int, const point&,
                                                      const point&);
    using grid_form = experimental_variogram (*)(const CartesianGrid&, const std::vector<double>&, int, int, double,
                                                 int, int, int, int, int);
    using block_form = experimental_variogram (*)(const BlockModel&, const std::vector<double>&, int, int, double,
                                                  int, int, int, int, int);

    // In this form nx, ny and nz come before n_directions and have no defaults, unlike the two
    // forms below, so positional calls cannot be carried over between them. pybind11 converts the
    // origin and rotation defaults to Python objects while def runs, so point must be convertible
    // by then.
    m.def("compute_variogram", static_cast<locations_form>(&compute_variogram), py::arg("corners"),
          py::arg("locations"), py::arg("data"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
          py::arg("n_directions"), py::arg("n_lags"), py::arg("bandwidth"), py::arg("n_threads") = 0,
          py::arg("seed") = 12415, py::arg("origin") = point(0.0, 0.0, 0.0),
          py::arg("rotation") = point(90.0, 0.0, 0.0));
    // pybind11 tries overloads in the order they were registered. This form and the block model
    // form differ in the first argument alone, so that argument's type decides between them.
    m.def("compute_variogram", static_cast<grid_form>(&compute_variogram), py::arg("cartesian_grid"),
          py::arg("data"), py::arg("n_directions"), py::arg("n_lags"), py::arg("bandwidth"),
          py::arg("n_threads") = 0, py::arg("seed") = 12415, py::arg("nx") = 200, py::arg("ny") = 200,
          py::arg("nz") = 200);
    m.def("compute_variogram", static_cast<block_form>(&compute_variogram), py::arg("block_model"),
          py::arg("data"), py::arg("n_directions"), py::arg("n_lags"), py::arg("bandwidth"),
          py::arg("n_threads") = 0, py::arg("seed") = 12415, py::arg("nx") = 200, py::arg("ny") = 200,
          py::arg("nz") = 200);

    // The guard lives around the C++ call, after the arguments are converted and before the result
    // is, so the function body must not touch Python objects while it runs.
    m.def("compute_exp_variogram", &compute_exp_variogram, py::arg("data_locs"), py::arg("data_values"),
          py::arg("n_centers") = 60, py::arg("angle_tol") = 5, py::arg("n_lags") = 75, py::arg("lag_tol") = 0.001,
          py::arg("bandwidth") = 0.02, py::arg("window_size") = 2, py::arg("n_directions") = 300,
          py::arg("tol") = 0.01, py::arg("n_threads") = 0, py::arg("seed") = 12415,
          py::call_guard<ReleaseGil>());

    // The default seed differs from the one used by the computations above, so a caller who wants
    // a shared seed has to pass it to both.
    m.def("smooth_variogram", &smooth_variogram, py::arg("vario"), py::arg("n_lags"), py::arg("max_n_neis"),
          py::arg("max_r"), py::arg("bandwidth"), py::arg("power_a"), py::arg("max_weight"),
          py::arg("sampling_size"), py::arg("n_threads") = 0, py::arg("seed") = 123151,
          py::call_guard<ReleaseGil>());
}

}  // namespace

// Entry point for the variogram bindings; the two helpers are local to this file and are reached
// from here.
void register_variogram_module(py::module_& m) {
    m.def("variogram_computer", &create_variogram_computer, py::arg("cov"), py::arg("data_var"));

    // The record class goes first because the computations return it, and their signature text is
    // fixed when they are defined.
    register_variogram_record(m);
    register_variogram_computations(m);
}

}  // namespace geovex
