// Test entry points for the variogram internals: the FFT variogram map and the
// random perpendicular of the scattered-data variogram.
#include <stdexcept>

#include "module/registration.hpp"

#include "covariance/exp_variogram.hpp"
#include "covariance/variogram_map.hpp"

namespace geovex {

void register_variogram_hooks(py::module_& t) {
    // (values, counts) of a C-ordered (dx, dy, dz) array, each (2dx-1, 2dy-1, 2dz-1).
    t.def(
        "fft_variogram_map",
        [](py::array_t<double, py::array::c_style | py::array::forcecast> x, int n_threads) {
            if (x.ndim() != 3) throw std::invalid_argument("expected a 3-D array");
            std::vector<double> cells(x.data(), x.data() + x.size());
            const fft::array input(cells.data(), x.shape(0), x.shape(1), x.shape(2));
            fft::array values(std::int64_t(0), 0.0), counts(std::int64_t(0), 0.0);
            fft_variogram_map(values, counts, input, n_threads);
            const std::vector<ssize_t> shape{values.N0, values.N1, values.N2};
            py::array_t<double> v(shape), c(shape);
            std::copy(values.data, values.data + values.size, v.mutable_data());
            std::copy(counts.data, counts.data + counts.size, c.mutable_data());
            return py::make_tuple(v, c);
        },
        py::arg("x"), py::arg("n_threads") = 1);
    // Perpendiculars of v from engines seeded 0 .. n-1.
    t.def("random_perpendiculars", [](const point& v, double tol, int n) {
        points out;
        for (int s = 0; s < n; ++s) {
            engine eng = make_engine(s);
            out.push_back(random_perpendicular(v, eng, tol));
        }
        return out;
    });
}

}  // namespace geovex
