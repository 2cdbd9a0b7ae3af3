// register_covariance_module: kernels, covariance structures, the covariance
// computer and covariance generation, in the order Python sees them.
#include "module/registration.hpp"

#include "covariance/covariance.hpp"
#include "covariance/covariance_computer.hpp"

namespace geovex {

// Kernel is registered before Covariance and the functions that take them, because pybind11 writes
// each signature's text when def runs and shows a C++ name for a type it does not know yet.
void register_covariance_module(py::module_& m) {
    // A static property getter receives the class object, hence the unused py::object. Each access
    // builds a new Kernel from a plain function pointer, the form that kernel_shape can recognise
    // later.
    py::class_<Kernel>(m, "Kernel")
        .def("__call__", [](const Kernel& k, double h) { return k(h); }, py::arg("h"))
        .def_property_readonly_static("spherical", [](py::object) { return Kernel(&spherical_kernel); })
        .def_property_readonly_static("gaussian", [](py::object) { return Kernel(&gaussian_kernel); })
        .def_property_readonly_static("exponential", [](py::object) { return Kernel(&exponential_kernel); });

    // type, ellipsoid and sill are bound as methods, so Python writes c.sill(), and each returns a
    // copy.
    py::class_<Covariance>(m, "Covariance")
        .def_static("spherical", &Covariance::spherical, py::arg("sill"), py::arg("ellipsoid"))
        .def_static("gaussian", &Covariance::gaussian, py::arg("sill"), py::arg("ellipsoid"))
        .def_static("exponential", &Covariance::exponential, py::arg("sill"), py::arg("ellipsoid"))
        .def_static("nugget", &Covariance::nugget, py::arg("sill"))
        .def("type", [](const Covariance& c) { return cov_type_name(c.type); })
        .def("ellipsoid", [](const Covariance& c) { return c.anisotropy; })
        .def("sill", [](const Covariance& c) { return c.sill; })
        .def("__call__", [](const Covariance& c, const point& h) { return c(h); }, py::arg("h"));

    // The -1 leaves every term untabulated, since the computer builds tables for n >= 0.
    m.def(
        "covariance_computer",
        [](const std::vector<Covariance>& covs) { return create_cov_computer(covs, -1); }, py::arg("covs"));
    // overload_cast picks the ten-parameter form; the other overload also wants a caller name, so
    // the bare function name would be ambiguous.
    m.def("generate_covariances",
          py::overload_cast<const Ellipsoid&, int, Kernel, int, std::int64_t, double, double, double, double, double>(
              &generate_covariances),
          py::arg("ellipsoid"), py::arg("n_kernels"),
          py::arg("cov_kernel"), py::arg("n_covs"), py::arg("seed"), py::arg("delta_angle"),
          py::arg("min_str_range"), py::arg("max_str_range"), py::arg("min_sill"), py::arg("max_sill"));
}

}  // namespace geovex
