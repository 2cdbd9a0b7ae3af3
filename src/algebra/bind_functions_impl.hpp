#pragma once
// The algebra's module functions of one family: the 22 element-wise functions (four
// overloads each: matrix, matrix row, vector, value), `pow`, and the `map` methods.
// Instantiated by bind_functions_real.cpp and bind_functions_jet.cpp; the Real family
// registers first, so an argument either family could take goes to it.
#include <functional>
#include <map>

#include "algebra/algebra_binding.hpp"
#include "algebra/elementwise.hpp"

namespace geovex {
namespace algebra {

namespace function_ops {

template <class T> using M = JetMatrix<T>;
template <class T> using V = JetList<T>;

template <class T>
const V<T>& row_of(const M<T>& matrix, int i) {
    return matrix[checked_index(i, matrix.size(), "row")];
}

template <class T> T power(const T& x, const T& a) {
    using std::pow;
    return pow(x, a);
}

template <class T> M<T> pow_matrix(const M<T>& matrix, T a) {
    return elementwise::apply_each(matrix, [&a](const T& x) { return power(x, a); });
}
template <class T> V<T> pow_row(int i, const M<T>& matrix, T a) {
    return elementwise::apply_each(row_of(matrix, i), [&a](const T& x) { return power(x, a); });
}
template <class T> V<T> pow_vector(const V<T>& vector, T a) {
    return elementwise::apply_each(vector, [&a](const T& x) { return power(x, a); });
}

// A Python callable applied to copies, so that it may write to the container being
// mapped without the loop reading moved storage.
// A None result would load as a null Jet reference, which the dispatcher takes for an
// argument mismatch of map itself (a TypeError listing map's signatures, raised after f
// ran); it is a result that does not convert, like any other.
template <class T> T call(const py::object& f, const T& x) {
    py::object r = f(x);
    if (r.is_none())
        throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::handle_of(r)).cast<std::string>() +
                             " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for "
                             "details)");
    return r.template cast<T>();
}

template <class T> M<T> map_matrix(const M<T>& self, const py::object& f) {
    return elementwise::apply_each(self, [&f](const T& x) { return call(f, x); });
}
template <class T> V<T> map_row(const M<T>& self, int i, const py::object& f) {
    const V<T> row = row_of(self, i);
    return elementwise::apply_each(row, [&f](const T& x) { return call(f, x); });
}
template <class T> V<T> map_vector(const V<T>& self, const py::object& f) {
    return elementwise::apply_each(self, [&f](const T& x) { return call(f, x); });
}

}  // namespace function_ops

template <class T>
void register_functions(py::module_& m, const std::string& prefix) {
    using namespace function_ops;
    using fn = std::function<T(const T&)>;
    // Walked in ascending byte order of the names; every overload keeps its own copy.
    std::map<std::string, fn> table;
    for (const auto& entry : elementwise::table<T>()) table.emplace(entry.first, entry.second);
    for (const auto& entry : table) {
        const char* name = entry.first.c_str();
        const fn f = entry.second;
        m.def(name, [f](const M<T>& matrix) { return elementwise::apply_each(matrix, f); }, py::arg("matrix"));
        m.def(name, [f](int i, const M<T>& matrix) { return elementwise::apply_each(row_of(matrix, i), f); },
              py::arg("i"), py::arg("matrix"));
        m.def(name, [f](const V<T>& vector) { return elementwise::apply_each(vector, f); }, py::arg("vector"));
        m.def(name, [f](T value) { return f(value); }, py::arg("value"));
    }
    op_table::define<py::module_>(m, {
        op_table::op<py::module_>("pow", &pow_matrix<T>, {"matrix", "a"}),
        op_table::op<py::module_>("pow", &pow_row<T>, {"i", "matrix", "a"}),
        op_table::op<py::module_>("pow", &pow_vector<T>, {"vector", "a"}),
    });
    auto matrix = class_of<M<T>>(m, matrix_name(prefix));
    matrix.def("map", &map_matrix<T>, py::arg("f"));
    matrix.def("map", &map_row<T>, py::arg("i"), py::arg("f"));
    class_of<V<T>>(m, vector_name(prefix)).def("map", &map_vector<T>, py::arg("f"));
}

}  // namespace algebra
}  // namespace geovex
