#pragma once
// The matrix classes (`RealMatrix`, `JetMatrix`): one template, instantiated by
// bind_matrix_real.cpp and bind_matrix_jet.cpp.
#include "algebra/algebra_binding.hpp"

namespace geovex {
namespace algebra {

namespace matrix_ops {

template <class T> using M = JetMatrix<T>;
template <class T> using V = JetList<T>;

template <class T> M<T> create(const std::vector<std::vector<double>>& rows) { return M<T>::create(rows); }
template <class T> M<T> from_value_rows(const std::vector<std::vector<double>>& rows) {
    return M<T>::from_value_rows(rows);
}
template <class T> M<T> from_rows(const std::vector<std::vector<T>>& rows) { return M<T>::from_rows(rows); }

// Iteration yields row objects referring to the rows in place and keeping the matrix
// alive. A matrix never changes its number of rows, so a row's address is stable.
template <class T>
struct iterator_state {
    py::object owner;
    M<T>* matrix;
    std::size_t next = 0;
};

template <class T>
py::object next_row(iterator_state<T>& it) {
    if (it.next >= it.matrix->size()) throw py::stop_iteration();
    return py::cast(&(*it.matrix)[it.next++], py::return_value_policy::reference_internal, it.owner);
}

template <class T>
py::object iterate(py::object self) {
    return py::cast(iterator_state<T>{self, &self.cast<M<T>&>(), 0});
}

template <class T> std::string text(const M<T>& self) {
    std::ostringstream os;
    os << "[";
    for (const auto& row : self) {
        os << "[";
        for (const auto& x : row) {
            write_scalar(os, x);
            os << ",";
        }
        os << "],";
    }
    os << "]";
    return os.str();
}

template <class T> py::list to_list(const M<T>& self) {
    py::list out(self.size());
    for (std::size_t i = 0; i < self.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::cast(V<T>(self[i])).release().ptr());
    return out;
}

}  // namespace matrix_ops

template <class T>
void register_matrix_methods(py::module_& m, const std::string& prefix) {
    (void)m;
    (void)prefix;
}

template <class T>
void register_matrix_constructor(py::module_& m, const std::string& prefix, int form) {
    using namespace matrix_ops;
    auto cls = class_of<M<T>>(m, matrix_name(prefix));
    if (form == 1)
        cls.def(py::init(&create<T>), py::arg("matrix"));
    else if (form == 2)
        cls.def(py::init(&from_value_rows<T>), py::arg("matrix"));
    else
        cls.def(py::init(&from_rows<T>), py::arg("matrix"));
}

template <class T>
void register_matrix_io(py::module_& m, const std::string& prefix) {
    using namespace matrix_ops;
    auto cls = class_of<M<T>>(m, matrix_name(prefix));
    py::class_<iterator_state<T>>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](py::object it) { return it; })
        .def("__next__", &next_row<T>);
    cls.def("__str__", &text<T>);
    cls.def("tolist", &to_list<T>);
    cls.def("__iter__", &iterate<T>);
}

}  // namespace algebra
}  // namespace geovex
