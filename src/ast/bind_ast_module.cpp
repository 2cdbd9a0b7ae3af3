// The registration sequence of both expression submodules.
#include "ast/bind_ast.hpp"

namespace geovex {

namespace {

// Runs once per scalar type, but pybind11 keeps every translator it is given, so the flag stops a
// second copy. Other exceptions leave the try block and pass to the next translator.
void register_recursion_error() {
    static bool done = false;
    if (done) return;
    done = true;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const recursion_error& e) {
            PyErr_SetString(PyExc_RecursionError, e.what());
        }
    });
}

}  // namespace

template <class T>
void register_ast_module(py::module_& m) {
    register_recursion_error();
    // Must precede the operator and eval steps, which fetch the classes from m by name.
    register_ast_classes<T>(m);
    register_ast_operator_family<T>(m);
    register_ast_eval_family<T>(m);
    register_ast_cost<T>(m);
}

template void register_ast_module<double>(py::module_& m);
template void register_ast_module<Jet>(py::module_& m);

}  // namespace geovex
