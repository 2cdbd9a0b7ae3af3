// The algebra submodule and the expression-tree submodules, created in their fixed
// order; each family (double, then Jet) is registered step by step, the steps living
// in one source per class and scalar type.
#include "algebra/algebra_binding.hpp"
#include "module/registration.hpp"

namespace geovex {

namespace {

template <class T>
void register_classes(py::module_& m, const std::string& prefix) {
    py::class_<T>(m, prefix.c_str(), py::module_local());
    py::class_<JetList<T>>(m, algebra::vector_name(prefix).c_str(), py::module_local());
    py::class_<JetMatrix<T>>(m, algebra::matrix_name(prefix).c_str(), py::module_local());
}

// Tried in this order when an argument of the target class needs converting; each
// accepts only its own form without conversion, then calls the target class with it.
template <class T>
void register_implicit_conversions() {
    py::implicitly_convertible<double, T>();
    py::implicitly_convertible<Eigen::MatrixXd, JetMatrix<T>>();
    py::implicitly_convertible<Eigen::VectorXd, JetList<T>>();
    py::implicitly_convertible<std::vector<std::vector<double>>, JetMatrix<T>>();
    py::implicitly_convertible<std::vector<double>, JetList<T>>();
    py::implicitly_convertible<Eigen::Vector3d, JetList<T>>();
}

}  // namespace

template <class Base, int N, class T>
void register_algebra_module(py::module_& m, const std::string& prefix) {
    using namespace algebra;
    register_classes<T>(m, prefix);
    register_scalar_methods<T>(m, prefix);
    register_vector_methods<T>(m, prefix);
    register_matrix_methods<T>(m, prefix);
    register_functions<T>(m, prefix);  // element-wise table, pow, map
    register_matrix_constructor<T>(m, prefix, 1);
    register_vector_constructor<T>(m, prefix, 3);
    register_matrix_constructor<T>(m, prefix, 2);
    register_vector_constructor<T>(m, prefix, 4);
    register_matrix_constructor<T>(m, prefix, 3);
    register_scalar_text<T>(m, prefix);
    register_vector_io<T>(m, prefix);
    register_matrix_io<T>(m, prefix);
    register_implicit_conversions<T>();
}

void register_algebra_and_ast_modules(py::module_& m) {
    py::module_ jet = m.def_submodule("jet");
    py::module_ algebra = m.def_submodule("algebra");
    register_algebra_module<double, 7, double>(algebra, "Real");
    register_algebra_module<double, 7, Jet>(algebra, "Jet");
    py::module_ jet_ast = jet.def_submodule("ast");
    register_ast_module<Jet>(jet_ast);
    py::module_ ast = m.def_submodule("ast");
    register_ast_module<double>(ast);
}

}  // namespace geovex
