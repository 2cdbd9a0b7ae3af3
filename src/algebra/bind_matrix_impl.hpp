/*
 * Gives Python access to JetMatrix<T> in three registration steps: methods, constructors added one
 * form per call, and text and iteration. Each step finds the class already placed in the module
 * and adds to it, so the class must be created first. The small functions in matrix_ops fix the
 * signatures that pybind11 matches arguments against, and those given a row index or slice check
 * it before touching a row. Indexing, slicing and tolist hand out copies of rows, while iteration
 * hands out references into the matrix, so only the latter lets a change to a row reach the
 * matrix.
 */
#pragma once
// The matrix classes (`RealMatrix`, `JetMatrix`): one template, instantiated by
// bind_matrix_real.cpp and bind_matrix_jet.cpp.
#include "algebra/algebra_binding.hpp"
#include "algebra/jet_decomp.hpp"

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
    // Keeps the Python matrix object alive, since the pointer below refers to storage inside it.
    py::object owner;
    M<T>* matrix;
    std::size_t next = 0;
};

// The row is returned by reference with the owner as its parent, so a row kept after the iterator
// is gone still keeps its matrix alive. Once next reaches the row count, each further call raises
// StopIteration again.
template <class T>
py::object next_row(iterator_state<T>& it) {
    if (it.next >= it.matrix->size()) throw py::stop_iteration();
    return py::cast(&(*it.matrix)[it.next++], py::return_value_policy::reference_internal, it.owner);
}

// Takes the Python object rather than a matrix reference because the iterator has to store it as
// owner. The cast yields the address of the matrix inside that object, not of a copy.
template <class T>
py::object iterate(py::object self) {
    return py::cast(iterator_state<T>{self, &self.cast<M<T>&>(), 0});
}

// Every element and every row is followed by a comma, the last ones too: rows 1, 2 and 3, 4 give
// [[1,2,],[3,4,],], and an empty matrix gives [].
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
    // PyList_SET_ITEM takes over the reference, hence the release. Each row is copied first, so
    // editing the list's rows leaves the matrix as it was.
    for (std::size_t i = 0; i < self.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::cast(V<T>(self[i])).release().ptr());
    return out;
}

// The result refers into self and is valid only while that matrix lives; get_row copies it before
// it goes to Python.
template <class T> const V<T>& row_of(const M<T>& self, int i) { return self[checked_index(i, self.size(), "row")]; }

template <class T> M<T> add(const M<T>& self, const M<T>& other) { return self + other; }
template <class T> M<T> sub(const M<T>& self, const M<T>& other) { return self - other; }
// In a reflected call self is the right-hand operand, so the operands are swapped back.
template <class T> M<T> rsub(const M<T>& self, const M<T>& other) { return other - self; }
template <class T> M<T> product(const M<T>& self, const M<T>& other) { return self * other; }
// Swapped for the same reason as rsub; the order of the factors matters in a matrix product.
template <class T> M<T> rproduct(const M<T>& self, const M<T>& other) { return other * self; }
template <class T> M<T> scale(const M<T>& self, T k) { return self * k; }
template <class T> V<T> apply_to(const M<T>& self, const V<T>& v) { return self * v; }
template <class T> M<T> divide(const M<T>& self, T k) { return self / k; }
template <class T> M<T> divide_matrix(const M<T>& self, const M<T>& other) { return self / other; }
template <class T> M<T> divide_vector(const M<T>& self, const V<T>& v) { return self / v; }
template <class T> M<T> inverse_of(const M<T>& self) { return inverse(self); }
template <class T> M<T> transpose_of(const M<T>& self) { return transpose(self); }
template <class T> T determinant_of(const M<T>& self) { return determinant(self); }
template <class T> T norm_of(const M<T>& self) { return frobenius_norm(self); }
template <class T> V<T> normalize_one(const M<T>& self, int i) { return normalize_row(row_of(self, i)); }
template <class T> M<T> orthogonalized(const M<T>& self) { return orthogonalize(self); }
template <class T> M<T> orthonormalized(const M<T>& self) { return orthonormalize(self); }
template <class T> M<T> normalize_all(const M<T>& self) { return normalize_rows(self); }
// The three parts are moved out of the local result, so building the Python tuple does not need to
// copy them.
template <class T> py::tuple svd_of(const M<T>& self) {
    auto r = svd(self);
    return py::make_tuple(std::move(std::get<0>(r)), std::move(std::get<1>(r)), std::move(std::get<2>(r)));
}
template <class T> M<T> solve_for(const M<T>& self, const M<T>& b) { return solve(self, b); }
template <class T> T row_sum(const M<T>& self, int i) { return sum(row_of(self, i)); }
template <class T> T row_mean(const M<T>& self, int i) { return mean(row_of(self, i)); }
template <class T> T row_var(const M<T>& self, int i) { return var(row_of(self, i)); }
template <class T> T row_stddev(const M<T>& self, int i) { return stddev(row_of(self, i)); }
template <class T> std::size_t nrows(const M<T>& self) { return self.size(); }
template <class T> std::size_t ncols(const M<T>& self, int i) { return row_of(self, i).size(); }
// The column count is that of the first row alone, so the empty case has to be refused before
// self[0] is read. pybind11 turns std::out_of_range into IndexError.
template <class T> py::tuple shape(const M<T>& self) {
    if (self.empty()) throw std::out_of_range("invalid vector subscript");
    return py::make_tuple(self.size(), self[0].size());
}

// The row is checked first because the column is then checked against the length of that very row.
template <class T> void set_element(M<T>& self, int i, int j, T v) {
    auto& row = self[checked_index(i, self.size(), "row")];
    row[checked_index(j, row.size(), "column")] = v;
}
// Python passes the key of m[i, j] = v as one tuple, which is unpacked here.
template <class T> void set_element_pair(M<T>& self, std::tuple<int, int> id, T v) {
    set_element(self, std::get<0>(id), std::get<1>(id), v);
}
template <class T> void set_row(M<T>& self, int i, const V<T>& value) {
    self[checked_index(i, self.size(), "row")] = value;
}
template <class T> void set_row_floats(M<T>& self, int i, const std::vector<double>& value) {
    self[checked_index(i, self.size(), "row")] = V<T>::from_values(value);
}
// These two overloads let assign_rows use one loop for both kinds of source, a matrix or nested
// lists of doubles.
template <class T> V<T> as_row(const V<T>& r) { return r; }
template <class T> V<T> as_row(const std::vector<double>& r) { return V<T>::from_values(r); }

// Rows t = start, start + step, ... take source row (t - start). A matrix assigned into
// a slice of itself reads its old rows.
template <class T, class Rows>
void assign_rows(M<T>& self, const py::slice& s, const Rows& source) {
    // Both checks come before the first write, so a refused slice or a source that is too short
    // leaves the matrix unchanged. For 1:6:2 on six rows the count is (6 - 1 - 1) / 2 + 1 = 3:
    // rows 1, 3 and 5 take source rows 0, 2 and 4, so the source needs five rows, not three.
    const slice_positions p = read_slice(s, self, "row");
    check_source(p, source.size(), "row");
    for (std::int64_t k = 0; k < p.count; ++k) {
        const std::int64_t t = p.start + k * p.step;
        self[static_cast<std::size_t>(t)] = as_row<T>(source[static_cast<std::size_t>(t - p.start)]);
    }
}
template <class T> void set_rows(M<T>& self, const py::slice& s, const M<T>& value) {
    // Without the copy, assigning a three-row matrix to its own slice 1:3 would write row 0 into
    // row 1 and then read that new row 1 for row 2.
    if (&self == &value) {
        const M<T> copy(value);
        assign_rows(self, s, copy);
    } else {
        assign_rows(self, s, value);
    }
}
template <class T> void set_rows_floats(M<T>& self, const py::slice& s, const std::vector<std::vector<double>>& value) {
    assign_rows(self, s, value);
}
// Returns a copy, so m[0][1] = x changes only that temporary; m[0, 1] = x writes to the matrix.
template <class T> V<T> get_row(const M<T>& self, int i) { return row_of(self, i); }
// A slice that selects nothing gives an empty matrix, not an error.
template <class T> M<T> get_rows(const M<T>& self, const py::slice& s) {
    const slice_positions p = read_slice(s, self, "row");
    M<T> out;
    out.reserve(static_cast<std::size_t>(p.count));
    for (std::int64_t k = 0; k < p.count; ++k) out.push_back(self[static_cast<std::size_t>(p.start + k * p.step)]);
    return out;
}

}  // namespace matrix_ops

template <class T>
void register_matrix_methods(py::module_& m, const std::string& prefix) {
    using namespace matrix_ops;
    using C = py::class_<M<T>>;
    auto cls = class_of<M<T>>(m, matrix_name(prefix));
    // Overloads sharing a name are told apart by argument count and type, and pybind11 tries them
    // in the order listed, first without conversions and then with them. Moving an entry can
    // therefore change which one takes an argument that several could convert.
    op_table::define<C>(cls, {
        op_table::op<C>("__add__", &add<T>),
        op_table::op<C>("__radd__", &add<T>),
        op_table::op<C>("__mul__", &product<T>),
        op_table::op<C>("__rmul__", &rproduct<T>),
        op_table::op<C>("__mul__", &scale<T>),
        op_table::op<C>("__rmul__", &scale<T>),
        op_table::op<C>("__mul__", &apply_to<T>),
        op_table::op<C>("__rmul__", &apply_to<T>),
        op_table::op<C>("__sub__", &sub<T>),
        op_table::op<C>("__rsub__", &rsub<T>),
        op_table::op<C>("__truediv__", &divide<T>),
        op_table::op<C>("__truediv__", &divide_matrix<T>),
        op_table::op<C>("__truediv__", &divide_vector<T>),
        op_table::op<C>("inverse", &inverse_of<T>),
        op_table::op<C>("transpose", &transpose_of<T>),
        op_table::op<C>("T", &transpose_of<T>),
        op_table::op<C>("determinant", &determinant_of<T>),
        op_table::op<C>("norm", &norm_of<T>),
        op_table::op<C>("normalize", &normalize_one<T>, {"i"}),
        op_table::op<C>("orthogonalize", &orthogonalized<T>),
        op_table::op<C>("orthonormalize", &orthonormalized<T>),
        op_table::op<C>("normalize", &normalize_all<T>),
        op_table::op<C>("SVD", &svd_of<T>),
        op_table::op<C>("solve", &solve_for<T>, {"b"}),
        op_table::op<C>("sum", &row_sum<T>),
        op_table::op<C>("mean", &row_mean<T>),
        op_table::op<C>("var", &row_var<T>),
        op_table::op<C>("stddev", &row_stddev<T>),
        op_table::op<C>("nrows", &nrows<T>),
        op_table::op<C>("ncols", &ncols<T>, {"i"}),
        op_table::op<C>("shape", &shape<T>),
        op_table::op<C>("__len__", &nrows<T>),
        op_table::op<C>("__setitem__", &set_element_pair<T>, {"id", "v"}),
        op_table::op<C>("__setitem__", &set_element<T>, {"i", "j", "v"}),
        op_table::op<C>("__setitem__", &set_row<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_row_floats<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_rows<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_rows_floats<T>, {"i", "value"}),
        op_table::op<C>("__getitem__", &get_row<T>, {"i"}),
        op_table::op<C>("__getitem__", &get_rows<T>, {"slice"}),
    });
}

// Adds a single form per call so that the caller can interleave these with the vector
// constructors. Any form other than 1 or 2 registers the one taking rows of T.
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
    // The iterator type must be registered before iterate can cast its state to Python. With a
    // null scope the class becomes no module's attribute, so several iterator classes can share
    // this name.
    py::class_<iterator_state<T>>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](py::object it) { return it; })
        .def("__next__", &next_row<T>);
    cls.def("__str__", &text<T>);
    cls.def("tolist", &to_list<T>);
    cls.def("__iter__", &iterate<T>);
}

}  // namespace algebra
}  // namespace geovex
