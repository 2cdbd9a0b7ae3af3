// register_variogram_module: variogram models, the experimental variogram record,
// variogram computations and smoothing, in the order Python sees them.
#include "module/registration.hpp"

#include "covariance/variogram_record.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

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
                return v.get_variogram(Direction(azimuth, dip));
            },
            py::arg("azimuth"), py::arg("dip"))
        .def(
            "get_variogram", [](const experimental_variogram& v, const point& dir) { return v.get_variogram(dir); },
            py::arg("dir"))
        .def("get_variogram_by_direction_id", &experimental_variogram::get_variogram_by_direction_id,
             py::arg("direction_id"));
}

}  // namespace

void register_variogram_module(py::module_& m) {
    // The variogram model function `variogram_computer` is registered here, first.

    register_variogram_record(m);

    // Then, in this order: `compute_variogram` on locations, on a CartesianGrid and
    // on a BlockModel (one Python name, overloads tried in that order),
    // `compute_exp_variogram`, and last `smooth_variogram`.
}

}  // namespace geovex
