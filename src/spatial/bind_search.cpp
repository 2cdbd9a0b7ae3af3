// Neighbourhoods, direction clustering, extreme points and the rotation search; called
// from register_spatial_module at their places in its order.
#include "module/registration.hpp"
#include "spatial/bind_search.hpp"
#include "spatial/clustering.hpp"
#include "spatial/extreme_points.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// Publishes the clustering functions, the two neighbour-search classes and the rotation and
// extreme-point searches as direct pass-throughs to C++. The three registration functions share no
// state and each adds only to the module it is given. Their default arguments are plain numbers
// and flags, so none of them needs a class registered beforehand.
void register_clustering(py::module_& m) {
    m.def("compute_angular_distance", &compute_angular_distance, py::arg("A"), py::arg("B"), py::arg("C"));
    m.def("find_clusters", &find_clusters, py::arg("locs"), py::arg("anisotropy"), py::arg("r_tol"),
          py::arg("angular_tol"), py::arg("support_threshold"), py::arg("min_support_size"),
          py::arg("n_threads") = 0);
    m.def("compute_angular_distance_between_clusters", &compute_angular_distance_between_clusters,
          py::arg("anisotropy"), py::arg("locs"), py::arg("clusters"), py::arg("r_tol"));
    // The tolerances come here as angular_tol then r_tol, the reverse of find_clusters, and the
    // anisotropy comes last; a positional call copied from there would mix them up.
    m.def("merge_clusters", &merge_clusters, py::arg("D"), py::arg("locs"), py::arg("clusters"),
          py::arg("ignored_ids"), py::arg("angular_tol"), py::arg("r_tol"), py::arg("ani"));
}

// find_neighbors is overloaded, so its address alone is ambiguous; these aliases select one
// signature each and must match the class declaration exactly.
void register_neighborhoods(py::module_& m) {
    using knn_t = std::vector<std::size_t> (Neighborhood::*)(const point&, int) const;
    using radius_t = std::vector<std::size_t> (Neighborhood::*)(const point&, double) const;
    // The int overload must stay first. With a list as center, pybind11 needs its converting pass,
    // where a double parameter also accepts an int: find_neighbors([0, 0, 0], 5) means five
    // neighbours only because max_size is tried first. 5.0 is refused as an int and becomes a
    // radius, as does max_radius=5.
    py::class_<Neighborhood>(m, "Neighborhood")
        .def(py::init<const points&, const Ellipsoid&>(), py::arg("locations"), py::arg("ellipsoid"))
        .def(py::init<const points&>(), py::arg("locations"))
        .def("find_neighbors", static_cast<knn_t>(&Neighborhood::find_neighbors), py::arg("center"),
             py::arg("max_size"))
        .def("find_neighbors", static_cast<radius_t>(&Neighborhood::find_neighbors), py::arg("center"),
             py::arg("max_radius"))
        .def("nearest_neighbor", &Neighborhood::nearest_neighbor);

    using dknn_t = std::vector<std::size_t> (DynamicNeighborhood::*)(const point&, int) const;
    using dradius_t = std::vector<std::size_t> (DynamicNeighborhood::*)(const point&, double) const;
    // The same overload order matters here. A single constructor argument is taken as an ellipsoid
    // or as locations by its type.
    py::class_<DynamicNeighborhood>(m, "DynamicNeighborhood")
        .def(py::init<>())
        .def(py::init<const Ellipsoid&>(), py::arg("ellipsoid"))
        .def(py::init<const points&, const Ellipsoid&>(), py::arg("locations"), py::arg("ellipsoid"))
        .def(py::init<const points&>(), py::arg("locations"))
        .def("find_neighbors", static_cast<dknn_t>(&DynamicNeighborhood::find_neighbors), py::arg("center"),
             py::arg("max_size"))
        .def("find_neighbors", static_cast<dradius_t>(&DynamicNeighborhood::find_neighbors), py::arg("center"),
             py::arg("max_radius"))
        .def("nearest_neighbor", &DynamicNeighborhood::nearest_neighbor, py::arg("point"))
        .def("add_point", &DynamicNeighborhood::add_point, py::arg("point"))
        .def("add_points", &DynamicNeighborhood::add_points, py::arg("points"))
        .def("remove_point", &DynamicNeighborhood::remove_point, py::arg("id"));
}

void register_rotation_search(py::module_& m) {
    m.def("optimize_rotation", &optimize_rotation, py::arg("locations"), py::arg("sample_size") = 30000,
          py::arg("n_iterations") = 20000, py::arg("n_threads") = 0, py::arg("seed") = 12356,
          py::arg("use_fixed_samples") = true, py::arg("n_rays") = 600);
    // The cast picks the overload with three ints. Here seed precedes n_threads, while
    // optimize_rotation has them the other way round, and a positional swap of two ints raises no
    // type error.
    m.def("extreme_points", py::overload_cast<const points&, int, int, int>(&extreme_points), py::arg("locations"),
          py::arg("n_rays") = 600, py::arg("seed") = 121315, py::arg("n_threads") = 0);
}

}  // namespace geovex
