// Rows 34-39 of the fitting registration: one-dimensional projections, isomorphisms
// and their fits. The class object Projection comes first so that the signatures of
// Isomorphism name it; its own members follow Isomorphism's.
#include "fitting/bind_fitting.hpp"
#include "fitting/isomorphism.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {

using Proj = Projection<double>;
using release = py::call_guard<ReleaseGil>;

// Lets Python build, fit, evaluate and serialize one-dimensional projections and the isomorphisms
// that pair two of them. Objects come either from parameter lists with a kernel name or from the
// fits, which run with the interpreter lock released; evaluation keeps the lock. An isomorphism's
// forward and backward each evaluate one member projection, in its own forward direction.
// Overloads are told apart by argument types and count, so the order in which they are registered
// matters.
double proj_forward_one(const Proj& p, double u) { return p.forward(u); }
// A named function picks the list version of Projection's overloaded forward without a cast. It is
// registered after the scalar one: a list fails to convert to double and falls through to here,
// where n_threads has no default and must be given.
std::vector<double> proj_forward_list(const Proj& p, const std::vector<double>& u, int n_threads) {
    return p.forward(u, n_threads);
}

// The kernel name goes through parse_cov_type, while the Projection constructor uses
// projection_kernel, so the names one accepts need not suit the other. The trailing order is
// n_threads, then seed, the reverse of the ellipsoid fits.
Projection<double> fit_projection(const std::vector<double>& source, const std::vector<double>& target,
                                  const std::string& kernel, int n_centers, double min_weight, double max_weight,
                                  double min_beta, double max_beta, double min_center, double max_center,
                                  int n_partitions, int min_partition_size, int max_partition_size,
                                  double cauchy_loss, int n_iterations, int n_threads, int seed, bool debug) {
    return optimize_projection(source, target, parse_cov_type(kernel), n_centers, min_weight, max_weight, min_beta,
                               max_beta, min_center, max_center, n_partitions, min_partition_size,
                               max_partition_size, cauchy_loss, n_iterations, n_threads, seed, debug);
}

// Each direction has its own kernel, number of centers and beta limits; the weight and center
// limits, partition settings and iteration count are shared by both. The backward group comes
// before the shared limits, and the many neighbouring doubles make a misplaced argument compile
// unnoticed.
Isomorphism fit_isomorphism(const std::vector<double>& source, const std::vector<double>& target,
                            const std::string& kernel_type_forward, int n_centers_forward, double min_beta_forward,
                            double max_beta_forward, const std::string& kernel_type_backward,
                            int n_centers_backward, double min_beta_backward, double max_beta_backward,
                            double min_weight, double max_weight, double min_center, double max_center,
                            int n_partitions, int min_partition_size, int max_partition_size, double cauchy_loss,
                            int n_iterations, int n_threads, int seed, bool debug) {
    return optimize_isomorphism(source, target, parse_cov_type(kernel_type_forward), n_centers_forward,
                                min_beta_forward, max_beta_forward, parse_cov_type(kernel_type_backward),
                                n_centers_backward, min_beta_backward, max_beta_backward, min_weight, max_weight,
                                min_center, max_center, n_partitions, min_partition_size, max_partition_size,
                                cauchy_loss, n_iterations, n_threads, seed, debug);
}

// The kernel names were already parsed when the record was built, so only the None check is left
// to do here.
Isomorphism fit_isomorphism_relative(const std::vector<double>& source_data, const std::vector<double>& target_data,
                                     const IsomorphismParameters* iso_params) {
    return optimize_isomorphism(source_data, target_data, required_arg(iso_params));
}

}  // namespace

void register_projection_bindings(py::module_& m) {
    // Kept in a variable so that the members can be added further down, once Isomorphism is
    // registered; from this point the type already has its Python name.
    py::class_<Proj> projection(m, "Projection", py::module_local());

    // Of the two constructors the tuple form is tried first. A Projection or None does not convert
    // to a tuple, so such a call moves on to the second form, where a None raises RuntimeError
    // instead of TypeError.
    py::class_<Isomorphism>(m, "Isomorphism", py::module_local())
        .def(py::init([](const std::tuple<std::vector<double>, std::vector<double>>& parameters,
                         const std::string& kernel) {
                 // One kernel serves both directions here. To mix kernels, build two Projection
                 // objects and use the other constructor.
                 const auto k = projection_kernel(kernel);
                 return Isomorphism{projection_from_parameters(std::get<0>(parameters), k),
                                    projection_from_parameters(std::get<1>(parameters), k)};
             }),
             py::arg("parameters"), py::arg("kernel") = "exponential")
        .def(py::init([](const Proj* forward_proj, const Proj* backward_proj) {
                 return Isomorphism{required_arg(forward_proj), required_arg(backward_proj)};
             }),
             py::arg("forward_proj"), py::arg("backward_proj"))
        .def("serialize",
             [](const Isomorphism& iso) {
                 // The forward part comes first, matching the order in which the tuple constructor
                 // reads its parameters. That constructor takes the kernel name separately and
                 // assumes exponential if it is left out.
                 return std::make_tuple(iso.forward_proj.serialize(), iso.backward_proj.serialize());
             })
        .def("forward", [](const Isomorphism& iso, double u) { return iso.forward_proj.forward(u); }, py::arg("u"))
        .def("forward",
             [](const Isomorphism& iso, const std::vector<double>& u, int n_threads) {
                 return iso.forward_proj.forward(u, n_threads);
             },
             py::arg("u"), py::arg("n_threads"))
        .def("backward", [](const Isomorphism& iso, double u) { return iso.backward_proj.forward(u); },
             py::arg("u"))
        .def("backward",
             [](const Isomorphism& iso, const std::vector<double>& u, int n_threads) {
                 // Calls forward on the second projection; nothing is inverted numerically. Going
                 // forward and then backward therefore returns the starting value only as closely
                 // as the two projections match each other.
                 return iso.backward_proj.forward(u, n_threads);
             },
             py::arg("u"), py::arg("n_threads"));

    // Adds the members to the class object created at the top, with the scalar forward registered
    // ahead of the list one.
    projection
        .def(py::init([](const std::vector<double>& parameters, const std::string& kernel) {
                 return projection_from_parameters(parameters, projection_kernel(kernel));
             }),
             py::arg("parameters"), py::arg("kernel") = "exponential")
        .def("serialize", &Proj::serialize)
        .def("forward", &proj_forward_one, py::arg("u"))
        .def("forward", &proj_forward_list, py::arg("u"), py::arg("n_threads"));

    m.def("optimize_projection", &fit_projection, py::arg("source"), py::arg("target"), py::arg("kernel"),
          py::arg("n_centers"), py::arg("min_weight"), py::arg("max_weight"), py::arg("min_beta"),
          py::arg("max_beta"), py::arg("min_center"), py::arg("max_center"), py::arg("n_partitions"),
          py::arg("min_partition_size"), py::arg("max_partition_size"), py::arg("cauchy_loss"),
          py::arg("n_iterations"), py::arg("n_threads") = 0, py::arg("seed") = 123145, py::arg("debug") = false,
          release());

    // First of two functions under this name. It has 19 required arguments, so a call with just
    // two lists cannot match and goes on to the overload registered last, which takes a settings
    // record.
    m.def("optimize_isomorphism", &fit_isomorphism, py::arg("source"), py::arg("target"),
          py::arg("kernel_type_forward"), py::arg("n_centers_forward"), py::arg("min_beta_forward"),
          py::arg("max_beta_forward"), py::arg("kernel_type_backward"), py::arg("n_centers_backward"),
          py::arg("min_beta_backward"), py::arg("max_beta_backward"), py::arg("min_weight"), py::arg("max_weight"),
          py::arg("min_center"), py::arg("max_center"), py::arg("n_partitions"), py::arg("min_partition_size"),
          py::arg("max_partition_size"), py::arg("cauchy_loss"), py::arg("n_iterations"), py::arg("n_threads") = 0,
          py::arg("seed") = 123145, py::arg("debug") = false, release());

    // Must be registered before the last function below, whose default record is converted to a
    // Python object as soon as it is defined. The partition sizes are doubles here, 0.5 and 2 by
    // default, whereas the overload above takes them as ints, so values cannot simply be carried
    // from one to the other.
    py::class_<IsomorphismParameters>(m, "IsomorphismParameters")
        .def(py::init([](const std::string& kernel_forward, int n_centers_forward, const std::string& kernel_backward,
                         int n_centers_backward, double weight_tol, double center_tol, double min_beta,
                         double max_beta, double min_partition_size, double max_partition_size, int n_partitions,
                         double cauchy_loss, int n_iterations, int n_threads, int seed, bool debug) {
                 // Filled by position, so the order must follow the record's fields. Both names
                 // are parsed now, which means an unsuitable kernel name shows up when the record
                 // is built and not when the fit starts.
                 return IsomorphismParameters{parse_cov_type(kernel_forward),
                                              n_centers_forward,
                                              parse_cov_type(kernel_backward),
                                              n_centers_backward,
                                              weight_tol,
                                              center_tol,
                                              min_beta,
                                              max_beta,
                                              min_partition_size,
                                              max_partition_size,
                                              n_partitions,
                                              cauchy_loss,
                                              n_iterations,
                                              n_threads,
                                              seed,
                                              debug};
             }),
             py::arg("kernel_forward") = "exponential", py::arg("n_centers_forward") = 27,
             py::arg("kernel_backward") = "exponential", py::arg("n_centers_backward") = 33,
             py::arg("weight_tol") = 10.0, py::arg("center_tol") = 10.0, py::arg("min_beta") = 1e-6,
             py::arg("max_beta") = 4.0, py::arg("min_partition_size") = 0.5, py::arg("max_partition_size") = 2,
             py::arg("n_partitions") = 20, py::arg("cauchy_loss") = 0.0, py::arg("n_iterations") = 50,
             py::arg("n_threads") = 0, py::arg("seed") = 123154, py::arg("debug") = false);

    // The default record differs from the constructor's defaults: the backward
    // kernel is spherical.
    m.def("optimize_isomorphism", &fit_isomorphism_relative, py::arg("source_data"), py::arg("target_data"),
          py::arg("iso_params") = IsomorphismParameters{}, release());
}

}  // namespace geovex
