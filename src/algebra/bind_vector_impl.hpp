/*
 * Gives Python access to JetList<T> by adding methods, constructors, text, array export and
 * iteration to a class that must already be in the module. Lists and float64 arrays arrive as
 * float_values and become a vector in from_floats; other operands are matched by the signatures of
 * the small functions in vector_ops. Single positions go through checked_index and slices through
 * read_slice, with the source length checked before a slice is written. Reads hand out copies, so
 * a vector is changed only through its item and slice assignments.
 */
#pragma once
// The vector classes (`RealVector`, `JetVector`): one template, instantiated by
// bind_vector_real.cpp and bind_vector_jet.cpp. The overload lists are tables in
// their registration order, which is the order pybind11 tries them in.
#include "algebra/algebra_binding.hpp"

namespace geovex {
namespace algebra {

namespace vector_ops {

template <class T> using V = JetList<T>;

template <class T> V<T> add(const V<T>& self, const V<T>& other) { return self + other; }
template <class T> V<T> sub(const V<T>& self, const V<T>& other) { return self - other; }
// Called with self as the right-hand operand, so the subtraction is turned round.
template <class T> V<T> rsub(const V<T>& self, const V<T>& other) { return other - self; }
// Serves __mul__ and __rmul__ as well as dot, so vector times vector gives one scalar, not a
// vector.
template <class T> T dot_of(const V<T>& self, const V<T>& other) { return dot(self, other); }
template <class T> V<T> scale(const V<T>& self, T k) { return self * k; }
template <class T> V<T> divide(const V<T>& self, T k) { return self / k; }
template <class T> T norm_of(const V<T>& self) { return norm(self); }
template <class T> V<T> normalized(const V<T>& self) { return normalize(self); }
template <class T> T sum_of(const V<T>& self) { return sum(self); }
template <class T> T mean_of(const V<T>& self) { return mean(self); }
template <class T> T var_of(const V<T>& self) { return var(self); }
template <class T> T stddev_of(const V<T>& self) { return stddev(self); }
template <class T> std::size_t size_of(const V<T>& self) { return self.size(); }

template <class T> T get_item(const V<T>& self, int i) { return self[checked_index(i, self.size(), "element")]; }
template <class T> void set_item(V<T>& self, int i, T value) { self[checked_index(i, self.size(), "element")] = value; }
// Lets a Jet vector take a plain float directly, without first building a Jet object in Python.
template <class T> void set_item_float(V<T>& self, int i, double value) { set_item<T>(self, i, T(value)); }

template <class T, class Source>
void assign_positions(V<T>& self, const py::slice& s, const Source& source) {
    // Nothing is written until both checks pass, so a refused assignment leaves the vector whole.
    // For 2:7:2 on seven elements the count is (7 - 1 - 2) / 2 + 1 = 3: positions 2, 4 and 6 take
    // source elements 0, 2 and 4, so the source needs five.
    const slice_positions p = read_slice(s, self, "element");
    check_source(p, source.size(), "element");
    for (std::int64_t k = 0; k < p.count; ++k) {
        const std::int64_t pos = p.start + k * p.step;
        self[static_cast<std::size_t>(pos)] = T(source[static_cast<std::size_t>(pos - p.start)]);
    }
}

// For 1, 2, 3 assigned to its own slice 1:3 the result is 1, 1, 2; reading in place would give 1,
// 1, 1.
template <class T> void set_slice(V<T>& self, const py::slice& s, const V<T>& value) {
    if (&self == &value) {  // a vector assigned into a slice of itself reads the old values
        const V<T> copy(value);
        assign_positions(self, s, copy);
    } else {
        assign_positions(self, s, value);
    }
}
template <class T> void set_slice_floats(V<T>& self, const py::slice& s, const std::vector<double>& value) {
    assign_positions(self, s, value);
}
template <class T> V<T> get_slice(const V<T>& self, const py::slice& s) {
    const slice_positions p = read_slice(s, self, "element");
    V<T> out;
    out.reserve(static_cast<std::size_t>(p.count));
    for (std::int64_t k = 0; k < p.count; ++k) out.push_back(self[static_cast<std::size_t>(p.start + k * p.step)]);
    return out;
}

// Taken by value so that the double family can pass the buffer on with std::move; the Jet family
// has to build a new element from each double.
template <class T> V<T> from_floats(float_values x) {
    if constexpr (std::is_same_v<T, double>)
        return V<T>(std::move(x.v));
    else
        return V<T>::from_values(x.v);
}
template <class T> V<T> copy_of(const V<T>& other) { return other; }
template <class T> V<T> from_scalars(const std::vector<T>& x) { return V<T>(x); }

// Iteration by position: the vector may be a row of a matrix whose storage moves
// when the row is reassigned, so nothing holds a pointer into the elements. Yields
// floats, or Jet copies.
template <class T>
struct iterator_state {
    py::object owner;
    // Points to the vector object, not its elements, and stays valid because owner keeps the
    // Python object alive.
    const V<T>* list;
    std::size_t next = 0;
};

template <class T>
py::object next_element(iterator_state<T>& it) {
    // The size is read again on each call, so a vector that shrinks during iteration ends the loop
    // early instead of being read past its end.
    if (it.next >= it.list->size()) throw py::stop_iteration();
    return py::cast((*it.list)[it.next++]);
}

template <class T>
py::object iterate(py::object self) {
    return py::cast(iterator_state<T>{self, &self.cast<const V<T>&>(), 0});
}

// The separator follows the last element too: 1 and 2 give [1, 2, ], and an empty vector gives [].
template <class T> std::string text(const V<T>& self) {
    std::ostringstream os;
    os << "[";
    for (const auto& x : self) {
        write_scalar(os, x);
        os << ", ";
    }
    os << "]";
    return os.str();
}

template <class T> py::list to_list(const V<T>& self) {
    py::list out(self.size());
    // The list slot takes over the released reference, so no extra count is left behind.
    for (std::size_t i = 0; i < self.size(); ++i) PyList_SET_ITEM(out.ptr(), i, py::cast(self[i]).release().ptr());
    return out;
}

// NumPy passes dtype and copy; the result is always a new float64 array of the values.
template <class T> py::array_t<double> to_array(const V<T>& self, const py::object& dtype, const py::object& copy) {
    (void)dtype;
    // None and a true value both pass; only an explicit false is refused, before anything is
    // allocated.
    if (!copy.is_none() && !copy.cast<bool>())
        throw unnamed_value_refusal("a copy is always made: copy=False cannot be honoured");
    // The new array starts uninitialised, so the loop below has to fill every slot. dtype has no
    // effect on the result.
    py::array_t<double> out(static_cast<py::ssize_t>(self.size()));
    double* d = out.mutable_data();
    for (std::size_t i = 0; i < self.size(); ++i) d[i] = value_of(self[i]);
    return out;
}

}  // namespace vector_ops

template <class T>
void register_vector_methods(py::module_& m, const std::string& prefix) {
    using namespace vector_ops;
    using C = py::class_<V<T>>;
    auto cls = class_of<V<T>>(m, vector_name(prefix));
    // The float form is tried before the copy form. A JetVector is a sequence too, but its
    // elements are not floats, so the non-converting pass rejects it here and goes on to copy_of,
    // which keeps whole Jets.
    cls.def(py::init(&from_floats<T>), py::arg("vector"));
    cls.def(py::init(&copy_of<T>), py::arg("vector"));
    // For __mul__ and __rmul__ the vector overload comes before the scalar one, and pybind11 tries
    // them in that order within each pass.
    op_table::define<C>(cls, {
        op_table::op<C>("__add__", &add<T>),
        op_table::op<C>("__radd__", &add<T>),
        op_table::op<C>("__mul__", &dot_of<T>),
        op_table::op<C>("__rmul__", &dot_of<T>),
        op_table::op<C>("__mul__", &scale<T>),
        op_table::op<C>("__rmul__", &scale<T>),
        op_table::op<C>("__sub__", &sub<T>),
        op_table::op<C>("__rsub__", &rsub<T>),
        op_table::op<C>("__truediv__", &divide<T>),
        op_table::op<C>("norm", &norm_of<T>),
        op_table::op<C>("normalize", &normalized<T>),
        op_table::op<C>("dot", &dot_of<T>),
        op_table::op<C>("sum", &sum_of<T>),
        op_table::op<C>("mean", &mean_of<T>),
        op_table::op<C>("var", &var_of<T>),
        op_table::op<C>("stddev", &stddev_of<T>),
        op_table::op<C>("size", &size_of<T>),
        op_table::op<C>("__len__", &size_of<T>),
        op_table::op<C>("__getitem__", &get_item<T>, {"i"}),
        op_table::op<C>("__setitem__", &set_item<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_item_float<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_slice<T>, {"i", "value"}),
        op_table::op<C>("__setitem__", &set_slice_floats<T>, {"i", "value"}),
        op_table::op<C>("__getitem__", &get_slice<T>, {"slice"}),
    });
}

// Form 3 takes a list of T; any other value registers the float form. Each call adds one overload,
// placed after the constructors registered earlier.
template <class T>
void register_vector_constructor(py::module_& m, const std::string& prefix, int form) {
    using namespace vector_ops;
    auto cls = class_of<V<T>>(m, vector_name(prefix));
    if (form == 3)
        cls.def(py::init(&from_scalars<T>), py::arg("vector"));
    else
        cls.def(py::init(&from_floats<T>), py::arg("vector"));
}

template <class T>
void register_vector_io(py::module_& m, const std::string& prefix) {
    using namespace vector_ops;
    auto cls = class_of<V<T>>(m, vector_name(prefix));
    py::class_<iterator_state<T>>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](py::object it) { return it; })
        .def("__next__", &next_element<T>);
    cls.def("__str__", &text<T>);
    cls.def("tolist", &to_list<T>);
    // Both arguments default to None, so NumPy may call this with or without them.
    cls.def("__array__", &to_array<T>, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    cls.def("__list__", &to_array<T>, py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    cls.def("__iter__", &iterate<T>);
}

}  // namespace algebra
}  // namespace geovex
