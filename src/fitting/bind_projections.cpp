// The N-D projections: the optimised projection (registration row 1) and the four
// kernel projections (rows 5-8).
#include "fitting/bind_fitting.hpp"

#include "fitting/kernel_projections.hpp"
#include "fitting/optimized_nd_projection.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {

using release = py::call_guard<ReleaseGil>;

// The one-point form first: overloads are tried in registration order.
template <class P, class One>
void add_project(py::class_<P>& c, One one_point) {
    // pybind11 converts the arguments before the release guard starts and the result after it
    // ends, so only the C++ call itself runs without the interpreter lock.
    c.def("project", one_point, py::arg("x"), release());
    // overload_cast with const_ picks the const batch overload out of P's overload set. The
    // default of 0 for n_threads is handed to P::project as it stands.
    c.def("project", py::overload_cast<const ndpoints&, int>(&P::project, py::const_), py::arg("X"),
          py::arg("n_threads") = 0, release());
}

// Shorthand for classes whose one-point form is itself an overload of project. A class that needs
// another function for single points calls the two-argument version directly.
template <class P>
void add_project(py::class_<P>& c) {
    add_project(c, py::overload_cast<const ndpoint&>(&P::project, py::const_));
}

}  // namespace

// The three properties return by value, so Python gets copies and changing them leaves the
// projection as it was. module_local keeps the type registration inside this extension, so another
// one can bind the same C++ type without a clash.
void register_nd_projection(py::module_& m) {
    using P = Optimized_nd_projection<double>;
    py::class_<P> c(m, "OptimizedNDProjection", py::module_local());
    c.def_property_readonly("centers", [](const P& p) { return p.centers; });
    c.def_property_readonly("scales", [](const P& p) { return p.scales; });
    c.def_property_readonly("weights", [](const P& p) { return p.weights; });
    // The py::arg names are matched to the parameters of optimize by position, so both lists must
    // change together. The seed has a fixed default, so repeated calls that leave it out all pass
    // 12345.
    c.def_static("optimize", &P::optimize, py::arg("source"), py::arg("target"), py::arg("n_centers"), py::arg("din"),
                 py::arg("dout"), py::arg("n_threads"), py::arg("n_iterations"), py::arg("debug") = false,
                 py::arg("seed") = 12345, release());
    // Takes its arguments under the names of the three properties above, in the order centers,
    // scales, weights.
    c.def(py::init<const ndpoints&, const std::vector<double>&, const ndpoints&>(), py::arg("centers"),
          py::arg("scales"), py::arg("weights"), release());
    // Single points go through project_checked, though Python still sees the name project; batches
    // use P::project.
    add_project(c, &P::project_checked);
}

// The constructors below carry no release(), so they run with the interpreter lock held;
// add_project drops it for the project calls.
void register_kernel_projections(py::module_& m) {
    py::class_<IDW_projection> idw(m, "IDWProjection", py::module_local());
    idw.def(py::init<const ndpoints&, const ndpoints&, double, double, int>(), py::arg("source"), py::arg("target"),
            py::arg("power_a"), py::arg("wp"), py::arg("K"));
    add_project(idw);

    py::class_<Gaussian_mixture_projection> gm(m, "GaussianMixtureProjection", py::module_local());
    // The kernel comes in as a pointer because pybind11 turns None into a null pointer, while a
    // reference parameter would reject it during conversion. It therefore has to pass through
    // required_arg before the constructor sees it.
    gm.def(py::init([](const ndpoints& source, const ndpoints& target, double power_a, double wp, int K,
                       const Kernel* kernel) {
               return Gaussian_mixture_projection(source, target, power_a, wp, K, required_arg(kernel));
           }),
           py::arg("source"), py::arg("target"), py::arg("power_a"), py::arg("wp"), py::arg("K"), py::arg("kernel"));
    add_project(gm);

    py::class_<OK_projection> ok(m, "OKProjection", py::module_local());
    ok.def(py::init([](const ndpoints& source, const ndpoints& target, double power_a, double wp, int K,
                       const Kernel* kernel) {
               return OK_projection(source, target, power_a, wp, K, required_arg(kernel));
           }),
           py::arg("source"), py::arg("target"), py::arg("power_a"), py::arg("wp"), py::arg("K"), py::arg("kernel"));
    add_project(ok);

    py::class_<MDS_projection> mds(m, "MDSProjection", py::module_local());
    // control_points takes the place of wp and K here, so positional calls written for the other
    // kernel projections do not carry over.
    mds.def(py::init([](const ndpoints& source, const ndpoints& target, const ndpoints& control_points,
                        double power_a, const Kernel* kernel) {
                return MDS_projection(source, target, control_points, power_a, required_arg(kernel));
            }),
            py::arg("source"), py::arg("target"), py::arg("control_points"), py::arg("power_a"), py::arg("kernel"));
    add_project(mds);
}

}  // namespace geovex
