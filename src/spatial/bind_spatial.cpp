// register_spatial_module: spatial functions, ellipsoids, rotations, directions,
// neighbourhoods and direction clustering, in the order Python sees them.
#include "module/registration.hpp"
#include "spatial/bind_search.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

namespace {

// The lambda binds the call on one point, while simulate hands a whole list of locations and a
// thread count to evaluate_spatial_function.
void register_spatial_function(py::module_& m) {
    py::class_<simulator>(m, "SpatialFunction")
        .def("__call__", [](const simulator& f, const point& u) { return f(u); }, py::arg("u"))
        .def("simulate", &evaluate_spatial_function, py::arg("locs"), py::arg("n_threads") = 0);
}

// EllipsoidInfo is bound before Ellipsoid, so pybind11 can show its Python name in the signatures
// of info() and of the constructor that takes it. Its fields are exposed as methods: Python calls
// info.r1(), not info.r1.
void register_ellipsoid(py::module_& m) {
    py::class_<EllipsoidInfo>(m, "EllipsoidInfo")
        .def("r1", [](const EllipsoidInfo& i) { return i.r1; })
        .def("r2", [](const EllipsoidInfo& i) { return i.r2; })
        .def("r3", [](const EllipsoidInfo& i) { return i.r3; })
        .def("azimuth", [](const EllipsoidInfo& i) { return i.azimuth; })
        .def("dip", [](const EllipsoidInfo& i) { return i.dip; })
        .def("rake", [](const EllipsoidInfo& i) { return i.rake; });

    // pybind11 tries overloads in definition order, so forward and backward test for a single
    // location before a list of them; reordering could change which one takes an ambiguous
    // argument. matrix and inv_matrix return fresh matrix3 values, so editing a result in Python
    // cannot put the ellipsoid's two matrices out of step.
    py::class_<Ellipsoid>(m, "Ellipsoid")
        .def(py::init<const matrix3&>(), py::arg("anisotropy_matrix"))
        .def(py::init<double, double, double, double, double, double>(), py::arg("r1"), py::arg("r2"),
             py::arg("r3"), py::arg("azimuth"), py::arg("dip"), py::arg("rake"))
        .def(py::init<const point&, const point&>(), py::arg("length"), py::arg("rotation"))
        .def(py::init<const EllipsoidInfo&>(), py::arg("ellipsoid_info"))
        .def("info", &Ellipsoid::info)
        .def("forward", py::overload_cast<const point&>(&Ellipsoid::forward, py::const_), py::arg("location"))
        .def("backward", py::overload_cast<const point&>(&Ellipsoid::backward, py::const_), py::arg("location"))
        .def("forward", py::overload_cast<const points&, int>(&Ellipsoid::forward, py::const_), py::arg("locs"),
             py::arg("n_threads") = 0)
        .def("backward", py::overload_cast<const points&, int>(&Ellipsoid::backward, py::const_),
             py::arg("locs"), py::arg("n_threads") = 0)
        .def("matrix", [](const Ellipsoid& e) { return matrix3(e.matrix()); })
        .def("inv_matrix", [](const Ellipsoid& e) { return matrix3(e.inv_matrix()); })
        .def("surface", py::overload_cast<int, int>(&Ellipsoid::surface, py::const_), py::arg("n_points") = 600,
             py::arg("seed") = 12546)
        .def("volume", &Ellipsoid::volume, py::arg("n_points") = 600, py::arg("n_lags") = 300,
             py::arg("seed") = 12356)
        .def("directions", &Ellipsoid::directions, py::arg("n_directions") = 600, py::arg("n_lags") = 300,
             py::arg("seed") = 12356)
        .def("major_axis", &Ellipsoid::major_axis)
        .def("mid_axis", &Ellipsoid::mid_axis)
        .def("minor_axis", &Ellipsoid::minor_axis)
        .def("__str__", &Ellipsoid::str);
}

}  // namespace

// pybind11 looks up argument types when a function is called, so a function may be bound before a
// class it uses. A default argument of a bound class type is converted at once and would need that
// class registered first.
void register_spatial_module(py::module_& m) {
    register_clustering(m);

    register_spatial_function(m);
    register_ellipsoid(m);
    // A plain function returning an Ellipsoid with unit radii; there is no separate rotation
    // class.
    m.def("Rotation", &Rotation, py::arg("azimuth"), py::arg("dip"), py::arg("rake") = 0.0);
    // The cast picks the two-argument form; the longer overload also takes the text used in error
    // messages.
    m.def("generate_random_semisphere", py::overload_cast<std::int64_t, std::int64_t>(&generate_random_semisphere),
          py::arg("size"), py::arg("seed") = 0);
    // Returns 2 * size points, whereas the semisphere call returns size.
    m.def("generate_random_sphere", py::overload_cast<std::int64_t, std::int64_t>(&generate_random_sphere),
          py::arg("size"), py::arg("seed") = 0);
    m.def("extract_ellipsoid_info", &extract_ellipsoid_info, py::arg("T"));
    m.def("sort_matrix3d", &sort_matrix3d, py::arg("T"), py::arg("orthogonalize") = true);
    // Here sort only settles the sign of each row; unlike sort_matrix3d, it never changes the row
    // order.
    m.def("orthogonolize_axes", &orthogonolize_axes, py::arg("T"), py::arg("sort") = true);
    m.def("Direction", &Direction, py::arg("azimuth"), py::arg("dip"));

    register_neighborhoods(m);
    register_rotation_search(m);

    m.def("generate_rotations", py::overload_cast<int, int, double>(&generate_rotations), py::arg("n_rays"),
          py::arg("seed"), py::arg("tol"));
    // Each rotation frame yields 2 * n_scales ellipsoids, so the result grows with both counts.
    m.def("generate_ellipsoids", py::overload_cast<double, double, int, int, int, double>(&generate_ellipsoids),
          py::arg("min_range"), py::arg("max_range"),
          py::arg("n_rays"), py::arg("n_scales"), py::arg("seed"), py::arg("tol"));
}

}  // namespace geovex
