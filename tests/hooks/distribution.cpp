// Array forms of the threaded sampler and of CDF evaluation, so benchmarks can time
// the computation apart from the Python list conversion of the public API.
#include "module/registration.hpp"
#include "stats/distribution.hpp"
#include "stats/transform.hpp"

namespace geovex {

void register_distribution_hooks(py::module_& t) {
    t.def("simulate_array", [](const real_dist& d, int N, int n_threads, int seed) {
        std::vector<double> v = simulate_distribution_parallel(d, N, n_threads, seed);
        return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
    });
    t.def("cdf_probs_array", [](const CDF& c, py::array_t<double, py::array::c_style | py::array::forcecast> x,
                                int n_threads) {
        std::vector<double> in(x.data(), x.data() + x.size());
        std::vector<double> v = c.probs(in, n_threads);
        return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
    });
}

}  // namespace geovex
