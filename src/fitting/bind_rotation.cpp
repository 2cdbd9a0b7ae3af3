// register_rotation_module: random and principal-axes rotations, then PPMT, whose
// bindings run without the interpreter lock.
#include "fitting/ppmt.hpp"
#include "fitting/rotation.hpp"
#include "module/registration.hpp"
#include "module/release_gil.hpp"

namespace geovex {

namespace {

using release = py::call_guard<ReleaseGil>;

// Vectors go back to Python as (k, 1) arrays.
Eigen::MatrixXd as_column(Eigen::VectorXd v) {
    // pybind11 turns an Eigen vector into a one-dimensional array, so the values are put in a
    // dynamic one-column matrix to keep two dimensions: a vector of 3 arrives as shape (3, 1).
    Eigen::MatrixXd c(v.size(), 1);
    c.col(0) = v;
    return c;
}

// The engine is local and built from the seed on every call, so no generator state carries over
// from one call to the next.
Eigen::MatrixXd rotation_from_seed(int N, int seed, const char* what) {
    engine eng = make_engine(seed);
    return random_rotation(N, eng, what);
}

std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd> svd_decomposition(
    const Eigen::MatrixXd& A, bool is_surface) {
    // r is kept non-const so that its parts can be moved out, each of them once. Parts 0 and 3 are
    // vectors and go through as_column; parts 1 and 2 are passed on as matrices.
    auto r = compute_svd_decomposition(A, is_surface);
    return {as_column(std::move(std::get<0>(r))), std::move(std::get<1>(r)), std::move(std::get<2>(r)),
            as_column(std::move(std::get<3>(r)))};
}

std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd> optimum_rotation(
    const Eigen::MatrixXd& A, bool is_surface, bool is_ppmt) {
    return compute_optimum_rotation(A, is_surface, is_ppmt);
}

// Named free functions give each form its own address, so the bindings need no overload_cast to
// tell the matrix and vector versions apart.
Eigen::MatrixXd ppmt_forward(const PPMT& t, const Eigen::MatrixXd& data, int n_threads) {
    return t.forward(data, n_threads);
}
Eigen::MatrixXd ppmt_backward(const PPMT& t, const Eigen::MatrixXd& data, int n_threads) {
    return t.backward(data, n_threads);
}
// The one-vector forms take no thread count, and their result comes back as a column, in the same
// two-dimensional layout as a matrix with one column.
Eigen::MatrixXd ppmt_forward_one(const PPMT& t, const Eigen::VectorXd& u) { return as_column(t.forward(u)); }
Eigen::MatrixXd ppmt_backward_one(const PPMT& t, const Eigen::VectorXd& u) { return as_column(t.backward(u)); }

}  // namespace

void register_rotation_module(py::module_& m) {
    // Both creation functions run the same code and differ only in the name handed down as what:
    // equal N and seed start from the same engine state. The four module-level functions have no
    // release(), so they hold the interpreter lock throughout.
    m.def(
        "create_random_rotation",
        [](int N, int seed) { return rotation_from_seed(N, seed, "create_random_rotation"); }, py::arg("N"),
        py::arg("seed"));
    m.def(
        "create_random_orthogonal_matrix",
        [](int N, int seed) { return rotation_from_seed(N, seed, "create_random_orthogonal_matrix"); },
        py::arg("N"), py::arg("seed"));
    m.def("compute_svd_decomposition", &svd_decomposition, py::arg("A"), py::arg("is_surface") = false);
    m.def("compute_optimum_rotation", &optimum_rotation, py::arg("A"), py::arg("is_surface") = false,
          py::arg("is_ppmt") = false);

    // Construction runs under release() as well, so other Python threads can proceed during the
    // fit; the lambda must therefore touch no Python objects. It works on an Eigen matrix already
    // converted from the argument. A caller that leaves the seed out gets the same fixed one each
    // time.
    py::class_<PPMT>(m, "PPMT", py::module_local())
        .def(py::init([](const Eigen::MatrixXd& data, int n_steps, double prob_random_rotation, int n_threads,
                         int seed) { return PPMT(data, n_steps, prob_random_rotation, n_threads, seed); }),
             py::arg("data"), py::arg("n_steps"), py::arg("prob_random_rotation") = 0.37, py::arg("n_threads") = 0,
             py::arg("seed") = 123154, release())
        .def("forward", &ppmt_forward, py::arg("data"), py::arg("n_threads") = 0, release())
        .def("backward", &ppmt_backward, py::arg("data"), py::arg("n_threads") = 0, release())
        .def("forward", &ppmt_forward_one, py::arg("u"), release())
        .def("backward", &ppmt_backward_one, py::arg("u"), release());
}

}  // namespace geovex
