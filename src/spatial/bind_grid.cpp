// register_grid_module: grids, block models, bounding boxes and synthetic drill holes.
#include "module/registration.hpp"
#include "spatial/grid.hpp"

namespace geovex {

// Puts the grid classes and the drill-hole generator within reach of Python; every entry only
// forwards to C++ code, so the logic and its checks belong there. pybind11 converts a default
// argument to a Python object while the def runs, not at the call. Ellipsoid must therefore be
// registered before this function runs, because the drill-hole entry uses one as a default.
void register_grid_module(py::module_& m) {
    const point zero(0.0, 0.0, 0.0);
    // A call that leaves rotation out passes (90, 0, 0), so passing zeros explicitly is a
    // different request.
    const point unrotated(90.0, 0.0, 0.0);

    // Any two of length, number_of_cells and cell_size define a grid, one constructor per pair.
    // Keywords pick the pair outright; by position, pybind11 tries the constructors in this order,
    // first without conversions and then with them, so reordering can change which one a plain
    // list reaches. The lambdas around the accessors return by value, so Python gets its own
    // object and not a view into the grid.
    py::class_<CartesianGrid>(m, "CartesianGrid")
        .def(py::init<const point&, const cell_counts&, const point&, const point&>(), py::arg("length"),
             py::arg("number_of_cells"), py::arg("origin") = zero, py::arg("rotation") = unrotated)
        .def(py::init<const point&, const point&, const point&, const point&>(), py::arg("length"),
             py::arg("cell_size"), py::arg("origin") = zero, py::arg("rotation") = unrotated)
        .def(py::init<const cell_counts&, const point&, const point&, const point&>(), py::arg("number_of_cells"),
             py::arg("cell_size"), py::arg("origin") = zero, py::arg("rotation") = unrotated)
        .def("cell_size", &CartesianGrid::cell_size)
        .def("locations", [](const CartesianGrid& g) { return g.locations(); })
        .def("__len__", &CartesianGrid::size)
        .def("index", &CartesianGrid::index, py::arg("i"), py::arg("j"), py::arg("k"))
        .def(
            "__call__", [](const CartesianGrid& g, std::int64_t i, std::int64_t j, std::int64_t k) { return g(i, j, k); },
            py::arg("i"), py::arg("j"), py::arg("k"))
        .def(
            "__call__", [](const CartesianGrid& g, std::int64_t i) { return g(i); }, py::arg("i"))
        .def("number_of_cells", &CartesianGrid::number_of_cells)
        .def("ijk", &CartesianGrid::ijk, py::arg("i"))
        .def("transformation", [](const CartesianGrid& g) { return g.transformation(); })
        .def("corners", [](const CartesianGrid& g) { return g.corners(); })
        .def("bounding_box", &CartesianGrid::bounding_box);

    // base_grid hands out a copy of the grid, which stays valid after the model is gone. As
    // __len__ is defined without __bool__, a model whose size() is 0 tests false in Python. The
    // two __call__ forms are told apart by their argument count.
    py::class_<BlockModel>(m, "BlockModel")
        .def(py::init<const CartesianGrid&, const std::vector<bool>&>(), py::arg("base_grid"), py::arg("mask"))
        .def("cell_size", &BlockModel::cell_size)
        .def("base_grid", [](const BlockModel& b) { return b.base_grid(); })
        .def("locations", &BlockModel::locations)
        .def("__len__", &BlockModel::size)
        .def("full_size", &BlockModel::full_size)
        .def(
            "__call__", [](const BlockModel& b, std::int64_t i, std::int64_t j, std::int64_t k) { return b(i, j, k); },
            py::arg("i"), py::arg("j"), py::arg("k"))
        .def(
            "__call__", [](const BlockModel& b, std::int64_t i) { return b(i); }, py::arg("i"))
        .def("number_of_cells", &BlockModel::number_of_cells)
        .def("ijk", &BlockModel::ijk, py::arg("i"))
        .def("bounding_box", &BlockModel::bounding_box);

    // Each accessor returns a copy, so writing to a returned array leaves the box unchanged.
    py::class_<BoundingBox>(m, "BoundingBox")
        .def(py::init<const points&>(), py::arg("corners"))
        .def("corners", [](const BoundingBox& b) { return b.corners(); })
        .def("lower", [](const BoundingBox& b) { return b.lower(); })
        .def("upper", [](const BoundingBox& b) { return b.upper(); })
        .def("length", [](const BoundingBox& b) { return b.length(); });

    // Names are attached to the C++ parameters by position: swapping two of them here still
    // compiles but silently relabels the arguments. Calls without a seed all pass the same fixed
    // one.
    m.def("create_random_drillholes", &create_random_drillholes, py::arg("l1"), py::arg("l2"),
          py::arg("n_drillholes"), py::arg("min_azimuth"), py::arg("max_azimuth"), py::arg("min_dip"),
          py::arg("max_dip"), py::arg("min_length"), py::arg("max_length"), py::arg("min_dist_to_bottom"),
          py::arg("max_dist_to_bottom"), py::arg("min_n_samples_by_dh"), py::arg("max_n_samples_by_dh"),
          py::arg("deformation") = Ellipsoid(1, 1, 1, 0, 0, 0), py::arg("seed") = 121415);
}

}  // namespace geovex
