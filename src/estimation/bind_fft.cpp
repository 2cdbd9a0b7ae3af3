// register_fft_module: the `fft` submodule of 1-D spectral tools.
#include "module/registration.hpp"
#include "estimation/spectral_data.hpp"

namespace geovex {

// Creates the submodule first, then attaches the SpectralData1D class and two projection functions
// to it rather than to the parent module, so Python reaches them through fft.
void register_fft_module(py::module_& m) {
    py::module_ fft = m.def_submodule("fft");

    // forward is static and is called on the class. Binding size as __len__ also sets the truth
    // value: an object of size 0 is false in Python.
    py::class_<SpectralData1D>(fft, "SpectralData1D")
        .def(py::init<std::vector<double>, std::vector<double>>(), py::arg("magnitude"), py::arg("phase"))
        .def_static("forward", &SpectralData1D::forward, py::arg("data"))
        .def("backward", &SpectralData1D::backward)
        .def("filter_frequencies", &SpectralData1D::filter_frequencies, py::arg("frequencies"))
        .def("polar", &SpectralData1D::polar, py::arg("shift") = false)
        .def("cartesian", &SpectralData1D::cartesian, py::arg("shift") = false)
        .def("__len__", &SpectralData1D::size)
        .def("smooth_frequencies", &SpectralData1D::smooth_frequencies, py::arg("window_size"));

    fft.def("project_to_line", &project_to_line, py::arg("x"), py::arg("data"), py::arg("b"), py::arg("power_a"),
            py::arg("n_points"), py::arg("window_size"));
    // b is the fifth positional argument here but the third in project_to_line.
    fft.def("project_back_to_source", &project_back_to_source, py::arg("target_x"), py::arg("source_x"),
            py::arg("source_data"), py::arg("dr"), py::arg("b"), py::arg("power_a"));
}

}  // namespace geovex
