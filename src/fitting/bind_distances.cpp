// Distance pairs and spanning trees (registration rows 2-4), geodesic distances
// (rows 9-12) and multidimensional scaling (rows 13-14).
#include "fitting/bind_fitting.hpp"

#include "fitting/dist_pairs.hpp"
#include "fitting/geodesics.hpp"
#include "fitting/mds.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {
using release = py::call_guard<ReleaseGil>;
}  // namespace

void register_dist_pairs(py::module_& m) {
    // module_local keeps this registration private to the extension, so another module may bind
    // the same C++ type without a clash. The constructor names no arguments, so Python must pass
    // i, j and d by position.
    py::class_<dist_pair>(m, "DistPair", py::module_local())
        .def(py::init([](int i, int j, double d) { return dist_pair{i, j, d}; }))
        .def_readonly("i", &dist_pair::i)
        .def_readonly("j", &dist_pair::j)
        .def_readonly("d", &dist_pair::d);
    // pybind11 converts the arguments before the guard releases the lock and converts the result
    // after it is taken back, so the function itself must not touch Python objects.
    m.def("create_sparse_dist_matrix", &create_sparse_dist_matrix, py::arg("D"), py::arg("K_neighbors"),
          py::arg("n_active"), py::arg("seed"), release());
    m.def("create_minimum_spanning_tree", &create_minimum_spanning_tree, py::arg("D"), release());
}

void register_geodesics(py::module_& m) {
    // The neighbourhoods arrive as pointers: None then raises RuntimeError (see required_arg).
    m.def(
        "flood_fill_using_ball",
        [](const points& locs, int k_neis, const Neighborhood* surface_nei, double eps) {
            // required_arg runs inside the guarded call; its exception unwinds through the guard,
            // which takes the lock back before pybind11 translates the error.
            return flood_fill_using_ball(locs, k_neis, required_arg(surface_nei), eps);
        },
        py::arg("locs"), py::arg("k_neis"), py::arg("surface_nei"), py::arg("eps"), release());
    m.def(
        "create_random_dense_set",
        [](const points& pts, const Neighborhood* nei, double eps, int max_pts, int seed) {
            return create_random_dense_set(pts, required_arg(nei), eps, max_pts, seed);
        },
        py::arg("pts"), py::arg("nei"), py::arg("eps"), py::arg("max_pts"), py::arg("seed") = 12315, release());
    m.def(
        "compute_geodesics",
        [](const points& locs, int start, int end, const Neighborhood* dense_nei, double eps, const points& dense_set) {
            return compute_geodesics(locs, start, end, required_arg(dense_nei), eps, dense_set);
        },
        py::arg("locs"), py::arg("start"), py::arg("end"), py::arg("dense_nei"), py::arg("eps"), py::arg("dense_set"),
        release());
    // The py::arg names pair with the lambda's parameters by position, so a change to either list
    // must be made in both; swapping two names would still compile.
    m.def(
        "compute_geodesic_based_distance_matrix",
        [](const points& locs, const Neighborhood* dense_nei, double eps, const points& dense_set, int n_threads) {
            return compute_geodesic_based_distance_matrix(locs, required_arg(dense_nei), eps, dense_set, n_threads);
        },
        py::arg("locs"), py::arg("dense_nei"), py::arg("eps"), py::arg("dense_set"), py::arg("n_threads") = 0,
        release());
}

void register_mds(py::module_& m) {
    using rows = std::vector<std::vector<double>>;
    // Binding by address loses default arguments declared in C++, so the ones Python sees are set
    // here. The empty initial guess is converted to a Python list once, at registration, and
    // copied into a new vector on each call.
    m.def("dense_MDS", &dense_MDS, py::arg("dim"), py::arg("N"), py::arg("D"), py::arg("initial_guess") = rows{},
          py::arg("n_iterations") = 100, py::arg("debug") = false, py::arg("n_threads") = 0,
          py::arg("seed") = 213154, py::arg("ntries") = 10, py::arg("eps") = 1e-06, py::arg("optimize_mean") = false,
          py::arg("do_sphering") = false, py::arg("sphering_weight") = 1e-06, release());
    // Its seed default differs from that of dense_MDS, and it takes no mean or sphering options,
    // so the two calls are not interchangeable by keyword.
    m.def("sparse_MDS", &sparse_MDS, py::arg("dim"), py::arg("N"), py::arg("D"), py::arg("initial_guess") = rows{},
          py::arg("n_iterations") = 100, py::arg("debug") = false, py::arg("n_threads") = 0,
          py::arg("seed") = 123124, py::arg("ntries") = 10, py::arg("eps") = 1e-06, release());
}

}  // namespace geovex
