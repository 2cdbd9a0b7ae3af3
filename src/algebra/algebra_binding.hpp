#pragma once
// Shared by the algebra's registration sources: the family registration steps (one
// translation unit per class and scalar type defines each), class lookup, texts,
// index and slice checks, and the float-list argument of the vector constructors.
#include "module/bind_common.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "algebra/jet_ops.hpp"
#include "module/op_table.hpp"
#include "module/unnamed_refusal.hpp"

namespace geovex {
namespace algebra {

// A list of doubles given to a vector constructor: a sequence of floats (numbers in
// the converting pass) or a float64 array of shape (n,) or (n, 1), read in one pass.
struct float_values {
    std::vector<double> v;
};

// The family registration steps, in the order register_algebra_module calls them.
template <class T> void register_scalar_methods(py::module_& m, const std::string& prefix);
template <class T> void register_vector_methods(py::module_& m, const std::string& prefix);
template <class T> void register_matrix_methods(py::module_& m, const std::string& prefix);
template <class T> void register_functions(py::module_& m, const std::string& prefix);
template <class T> void register_vector_constructor(py::module_& m, const std::string& prefix, int form);
template <class T> void register_matrix_constructor(py::module_& m, const std::string& prefix, int form);
template <class T> void register_scalar_text(py::module_& m, const std::string& prefix);
template <class T> void register_vector_io(py::module_& m, const std::string& prefix);
template <class T> void register_matrix_io(py::module_& m, const std::string& prefix);

// The class registered under `name` in `m`, to add methods to.
template <class C>
py::class_<C> class_of(py::module_& m, const std::string& name) {
    return py::reinterpret_borrow<py::class_<C>>(m.attr(name.c_str()));
}

// Texts: a double as a default-formatted stream writes it; a Jet as
// "[value ; lane0, ..., lane6]".
inline void write_scalar(std::ostream& os, double x) { os << x; }
inline void write_scalar(std::ostream& os, const Jet& x) {
    os << "[" << x.a << " ; ";
    for (int i = 0; i < 7; ++i) {
        os << x.v[i];
        if (i != 6) os << ", ";
    }
    os << "]";
}

template <class T>
std::string scalar_text(const T& x) {
    std::ostringstream os;
    write_scalar(os, x);
    return os.str();
}

// Indexes name positions 0 <= i < n; negative ones do not count from the end.
inline std::size_t checked_index(std::int64_t i, std::size_t n, const char* what) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
        throw unnamed_index_refusal(std::string(what) + " index " + std::to_string(i) + " out of range for " +
                                    std::to_string(n) + " " + what + (n == 1 ? "" : "s"));
    return static_cast<std::size_t>(i);
}

// The positions a slice selects: start, start + step, ... below stop. Bounds that are
// None default to 0, the length and 1; the others go through the integer cast.
struct slice_positions {
    std::int64_t start = 0, step = 1, count = 0;
    std::int64_t last() const { return start + (count - 1) * step; }
};

// The bounds are converted before the container's length is read: a bound's __index__
// may run Python code that changes it (a row object whose matrix row is replaced).
template <class Container>
slice_positions read_slice(const py::slice& s, const Container& container, const char* what) {
    auto bound = [](py::handle h, std::int64_t dflt) -> std::int64_t {
        return h.is_none() ? dflt : static_cast<std::int64_t>(py::cast<int>(h));
    };
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
    slice_positions p;
    p.start = bound(s.attr("start"), 0);
    std::int64_t stop = bound(s.attr("stop"), none);
    p.step = bound(s.attr("step"), 1);
    const std::size_t length = container.size();
    if (stop == none) stop = static_cast<std::int64_t>(length);
    if (p.start >= stop) return p;  // nothing selected, whatever the step
    if (p.step < 1) throw unnamed_value_refusal("slice step must be at least 1, got " + std::to_string(p.step));
    p.count = (stop - 1 - p.start) / p.step + 1;
    if (p.start < 0 || p.last() >= static_cast<std::int64_t>(length))
        throw unnamed_index_refusal("slice selects " + std::string(what) + "s " + std::to_string(p.start) + " to " +
                                    std::to_string(p.last()) + " of " + std::to_string(length));
    return p;
}

// A slice assignment reads the source at offset (position - start).
inline void check_source(const slice_positions& p, std::size_t source_size, const char* what) {
    if (p.count == 0) return;
    const std::int64_t need = p.last() - p.start + 1;
    if (static_cast<std::int64_t>(source_size) < need)
        throw unnamed_value_refusal("slice assignment needs " + std::to_string(need) + " " + what + "s, got " +
                                    std::to_string(source_size));
}

inline std::string vector_name(const std::string& prefix) { return prefix + "Vector"; }
inline std::string matrix_name(const std::string& prefix) { return prefix + "Matrix"; }

}  // namespace algebra
}  // namespace geovex

namespace pybind11 {
namespace detail {

template <>
struct type_caster<geovex::algebra::float_values> {
    PYBIND11_TYPE_CASTER(geovex::algebra::float_values, const_name("list[float]"));

    bool load(handle src, bool convert) {
        if (!src) return false;
        auto& api = npy_api::get();
        if (api.PyArray_Check_(src.ptr())) {
            const auto* a = array_proxy(src.ptr());
            if (api.PyArray_EquivTypes_(a->descr, double_descr()) &&
                (a->nd == 1 || (a->nd == 2 && a->dimensions[1] == 1))) {
                const ssize_t n = a->dimensions[0], stride = a->strides[0];
                if (stride == static_cast<ssize_t>(sizeof(double)) &&
                    reinterpret_cast<std::uintptr_t>(a->data) % alignof(double) == 0) {
                    const auto* d = reinterpret_cast<const double*>(a->data);
                    value.v.assign(d, d + n);  // one pass, no zero fill first
                } else {
                    value.v.resize(static_cast<std::size_t>(n));
                    for (ssize_t i = 0; i < n; ++i) std::memcpy(&value.v[i], a->data + i * stride, sizeof(double));
                }
                return true;
            }
            if (!convert) return false;
        }
        if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || !PySequence_Check(src.ptr())) return false;
        object seq = reinterpret_steal<object>(PySequence_Fast(src.ptr(), ""));
        if (!seq) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        value.v.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* o = items[i];
            if (PyFloat_Check(o)) {
                value.v[i] = PyFloat_AS_DOUBLE(o);
                continue;
            }
            // Converting an element may run Python code (__float__, __index__) that changes
            // or empties a list being read in place; the rest is read from a tuple holding
            // its own references. Nothing has run before this point, so it has n items.
            if (!PyTuple_Check(seq.ptr())) {
                seq = reinterpret_steal<object>(PySequence_Tuple(seq.ptr()));
                if (!seq) {
                    PyErr_Clear();
                    return false;
                }
                items = PySequence_Fast_ITEMS(seq.ptr());
            }
            make_caster<double> c;  // the ordinary float rules: numbers only when converting
            if (!c.load(items[i], convert)) return false;
            value.v[i] = cast_op<double>(c);
        }
        return true;
    }

    static handle cast(const geovex::algebra::float_values& x, return_value_policy p, handle parent) {
        return make_caster<std::vector<double>>::cast(x.v, p, parent);
    }
};

}  // namespace detail
}  // namespace pybind11
