// register_distribution_module: random engines, distributions, normal scores and
// the PDF/CDF evaluators, in the order Python sees them.
#include "module/registration.hpp"
#include "stats/distribution.hpp"
#include "stats/transform.hpp"

namespace geovex {

namespace {

void register_distribution_class(py::module_& m) {
    // The cast wraps a negative seed modulo 2^32 rather than rejecting it: -1 becomes 4294967295.
    py::class_<engine>(m, "RNG").def(py::init([](int seed) { return engine(static_cast<std::uint32_t>(seed)); }),
                                     py::arg("seed"));

    // __call__ takes the engine by reference, so drawing advances the caller's RNG; the other
    // methods start from a new engine built from seed. histogram returns the sorted sample, not
    // bin counts, and cdf pairs it with accumulated positions: 0, 0.25, 0.5, 0.75 for n = 4.
    // pybind11 tries overloads in registration order, so simulate(100, 4) runs the serial form
    // with seed 4; naming N or n_threads, or passing three arguments, selects the threaded form,
    // whose values also depend on the thread count.
    py::class_<real_dist>(m, "Distribution")
        .def("__call__", [](const real_dist& d, engine& rng) { return d.sample(rng); }, py::arg("rng"))
        .def("simulate", &simulate_distribution, py::arg("n"), py::arg("seed") = 12515)
        .def("histogram", &histogram_distribution, py::arg("n"), py::arg("seed") = 12515)
        .def("cdf", &cdf_distribution, py::arg("n"), py::arg("seed") = 12515)
        .def("simulate", &simulate_distribution_parallel, py::arg("N"), py::arg("n_threads") = 0,
             py::arg("seed") = 12515);
}

void register_factories(py::module_& m) {
    m.def("student_t_distribution", &student_t_distribution, py::arg("n"));
    m.def("fisher_f_distribution", &fisher_f_distribution, py::arg("m"), py::arg("n"));
    m.def("cauchy_distribution", &cauchy_distribution, py::arg("a"), py::arg("b"));
    m.def("chi_squared_distribution", &chi_squared_distribution, py::arg("k"));
    m.def("extreme_value_distribution", &extreme_value_distribution, py::arg("a"), py::arg("b"));
    m.def("weibull_distribution", &weibull_distribution, py::arg("a"), py::arg("b"));
    // lambda is a reserved word in Python, so callers pass this argument by position or through **
    // unpacking.
    m.def("exponential_distribution", &exponential_distribution, py::arg("lambda"));
    m.def("uniform_distribution", &uniform_distribution, py::arg("a"), py::arg("b"));
    m.def("gaussian_distribution", &gaussian_distribution, py::arg("mean") = 0.0, py::arg("std_dev") = 1.0);
    m.def("gamma_distribution", &gamma_distribution, py::arg("alpha"), py::arg("beta"));
    m.def("lognormal_distribution", &lognormal_distribution, py::arg("m"), py::arg("s"));
    // An empty weight counts every value equally. Data 1, 2, 4 then get cumulative weights 0, 1/3,
    // 2/3, and the quantile at 0.5 falls halfway between 2 and 4, giving 3. Fewer than two values,
    // or a NaN, raise ValueError.
    m.def("data_distribution", &data_distribution, py::arg("data"), py::arg("weight") = std::vector<double>{});
}

void register_transforms(py::module_& m) {
    // Both overloads of forward and backward share the name z; only the second accepts n_threads,
    // so passing it selects that one.
    py::class_<DistributionTransform>(m, "NScore")
        .def(py::init<const real_dist&, const real_dist&>(), py::arg("source"), py::arg("target"))
        .def("forward", &DistributionTransform::forward, py::arg("z"))
        .def("backward", &DistributionTransform::backward, py::arg("z"))
        .def("forward", &distribution_transform_forward, py::arg("z"), py::arg("n_threads") = 0)
        .def("backward", &distribution_transform_backward, py::arg("z"), py::arg("n_threads") = 0);

    // min, max, median, q90 and q75 are data members in C++ but methods in Python, so callers
    // write pdf.min() with parentheses.
    py::class_<PDF>(m, "PDF")
        .def(py::init<const real_dist&>(), py::arg("dist"))
        .def("prob", &PDF::prob, py::arg("value"), py::arg("dv") = 0.05)
        .def("value", &PDF::value, py::arg("prob"), py::arg("dp") = 0.001)
        .def("probs", &PDF::probs, py::arg("values"), py::arg("dv") = 0.05, py::arg("n_threads") = 0)
        .def("values", &PDF::values, py::arg("probs"), py::arg("dp") = 0.001, py::arg("n_threads") = 0)
        .def("min", [](const PDF& p) { return p.min; })
        .def("max", [](const PDF& p) { return p.max; })
        .def("median", [](const PDF& p) { return p.median; })
        .def("q90", [](const PDF& p) { return p.q90; })
        .def("q75", [](const PDF& p) { return p.q75; });

    py::class_<CDF>(m, "CDF")
        .def(py::init<const real_dist&>(), py::arg("dist"))
        .def("prob", &CDF::prob, py::arg("value"))
        .def("value", &CDF::value, py::arg("prob"))
        .def("probs", &CDF::probs, py::arg("values"), py::arg("n_threads") = 0)
        .def("values", &CDF::values, py::arg("probs"), py::arg("n_threads") = 0)
        .def("min", [](const CDF& c) { return c.min; })
        .def("max", [](const CDF& c) { return c.max; })
        .def("median", [](const CDF& c) { return c.median; })
        .def("q90", [](const CDF& c) { return c.q90; })
        .def("q75", [](const CDF& c) { return c.q75; });
}

}  // namespace

void register_distribution_module(py::module_& m) {
    // Registered first so that the signatures pybind11 generates for the later functions show
    // Distribution instead of the raw C++ type name.
    register_distribution_class(m);
    register_factories(m);
    register_transforms(m);
}

}  // namespace geovex
