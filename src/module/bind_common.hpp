#pragma once
// Included first by every registration source: the binding library, the point
// conversion and the opaque behaviour types. Algorithms never include this.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <string>

#include "module/types.hpp"
#include "covariance/kernel.hpp"
#include "estimation/estimator.hpp"
#include "estimation/simulators.hpp"
#include "estimation/spatial_function.hpp"

namespace py = pybind11;

namespace pybind11 {
namespace detail {

// A conversion that refuses its argument outright instead of letting the next
// overload try; the front every call goes through (bind_guard.cpp) opens the message
// with the name of the call.
class argument_refused : public type_error {
public:
    using type_error::type_error;
};

// The float64 descriptor, kept for the life of the process.
inline PyObject* double_descr() {
    static PyObject* descr = dtype::of<double>().release().ptr();
    return descr;
}

// Column vectors travel as float64 arrays of shape (m, 1): 3-D points (m = 3) and the
// N-D points of the projections (any m). Input also takes shape (m,) and any array-like
// of those shapes (in the converting pass only, so that overloads taking exact arrays
// are preferred first). Lists of points are converted one element at a time, so
// float64 arrays are read in place without a temporary.
template <class Vector>
struct column_caster {
    static constexpr bool fixed = Vector::RowsAtCompileTime != Eigen::Dynamic;

    PYBIND11_TYPE_CASTER(Vector, const_name<fixed>("numpy.ndarray[numpy.float64[3, 1]]",
                                                   "numpy.ndarray[numpy.float64[m, 1]]"));

    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;
        auto& api = npy_api::get();
        if (api.PyArray_Check_(src.ptr())) {
            const auto* a = array_proxy(src.ptr());
            if (api.PyArray_EquivTypes_(a->descr, double_descr())) return read(a->data, a->nd, a->dimensions, a->strides);
            if (!convert) return false;
        } else if (!convert || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) {
            return false;
        }
        auto arr = array_t<double, array::c_style | array::forcecast>::ensure(src);
        if (!arr) return false;
        const auto* a = array_proxy(arr.ptr());
        return read(a->data, a->nd, a->dimensions, a->strides);
    }

    static handle cast(const Vector& v, return_value_policy, handle) {
        auto& api = npy_api::get();
        Py_intptr_t dims[2] = {static_cast<Py_intptr_t>(v.size()), 1};
        PyObject* descr = double_descr();
        Py_INCREF(descr);  // the constructor steals a reference
        PyObject* out = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 2, dims, nullptr, nullptr, 0, nullptr);
        if (!out) return handle();
        if (v.size() > 0)
            std::memcpy(array_proxy(out)->data, v.data(), static_cast<std::size_t>(v.size()) * sizeof(double));
        return out;
    }

private:
    bool read(const char* data, int nd, const ssize_t* dims, const ssize_t* strides) {
        const bool shape_ok = (nd == 1 || (nd == 2 && dims[1] == 1)) && (!fixed || dims[0] == Vector::RowsAtCompileTime);
        if (!shape_ok) return false;
        if (!fixed) value.resize(dims[0]);
        for (ssize_t i = 0; i < dims[0]; ++i) std::memcpy(&value[i], data + i * strides[0], sizeof(double));
        return true;
    }
};

template <>
struct type_caster<Eigen::Vector3d> : column_caster<Eigen::Vector3d> {};
template <>
struct type_caster<Eigen::VectorXd> : column_caster<Eigen::VectorXd> {};

// Lists of floats: a 1-D float64 array is copied in one pass instead of element by
// element through Python scalars; everything else goes the ordinary list way.
template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    bool load(handle src, bool convert) {
        auto& api = npy_api::get();
        if (src && api.PyArray_Check_(src.ptr())) {
            const auto* a = array_proxy(src.ptr());
            if (a->nd == 1 && api.PyArray_EquivTypes_(a->descr, double_descr())) {
                const ssize_t n = a->dimensions[0], stride = a->strides[0];
                value.resize(static_cast<std::size_t>(n));
                if (stride == static_cast<ssize_t>(sizeof(double))) {
                    if (n > 0) std::memcpy(value.data(), a->data, static_cast<std::size_t>(n) * sizeof(double));
                } else {
                    for (ssize_t i = 0; i < n; ++i) std::memcpy(&value[i], a->data + i * stride, sizeof(double));
                }
                return true;
            }
            // A float64 column or row of values, e.g. a (n, 1) slice of a table, is a
            // plainly wrong kind of argument here: say which shape is wanted instead of
            // leaving the caller with a list of signatures. Only in the converting pass,
            // so an overload that takes such an array as it is has already matched;
            // shapes a point could take fall through.
            if (convert && a->nd == 2 && (a->dimensions[0] == 1 || a->dimensions[1] == 1) &&
                a->dimensions[0] * a->dimensions[1] != 3 && api.PyArray_EquivTypes_(a->descr, double_descr()))
                throw argument_refused(
                    "expected a list of floats or a 1-D array of shape (n,), got an array of shape (" +
                    std::to_string(a->dimensions[0]) + ", " + std::to_string(a->dimensions[1]) +
                    "); pass a flattened array (for instance column.ravel())");
        }
        return list_caster<std::vector<double>, double>::load(src, convert);
    }
};

// Lists of 3-D points. An (n, 3) float64 array (or (n, 3, 1), a stack of columns) is
// read in one pass, row by row, as the generic way would read it through one array
// object per row; a list whose items are float64 arrays reads them in place. Any
// other sequence, and any item the quick reading does not take, goes the ordinary
// way, so what is accepted, and how, does not change.
template <>
struct type_caster<std::vector<Eigen::Vector3d>> : list_caster<std::vector<Eigen::Vector3d>, Eigen::Vector3d> {
    using base = list_caster<std::vector<Eigen::Vector3d>, Eigen::Vector3d>;

    bool load(handle src, bool convert) {
        if (!src) return false;
        auto& api = npy_api::get();
        if (api.PyArray_Check_(src.ptr())) {
            const auto* a = array_proxy(src.ptr());
            const bool rows3 = (a->nd == 2 && a->dimensions[1] == 3) ||
                               (a->nd == 3 && a->dimensions[1] == 3 && a->dimensions[2] == 1);
            if (rows3 && api.PyArray_EquivTypes_(a->descr, double_descr())) {
                const ssize_t n = a->dimensions[0], s0 = a->strides[0], s1 = a->strides[1];
                value.resize(static_cast<std::size_t>(n));
                for (ssize_t i = 0; i < n; ++i) {
                    const char* row = a->data + i * s0;
                    for (int d = 0; d < 3; ++d) std::memcpy(&value[i][d], row + d * s1, sizeof(double));
                }
                return true;
            }
            return base::load(src, convert);
        }
        if (!PyList_Check(src.ptr())) return base::load(src, convert);
        value.clear();
        value.reserve(static_cast<std::size_t>(PyList_GET_SIZE(src.ptr())));
        // The list is read afresh at each step: converting an item may run Python code.
        for (ssize_t i = 0; i < PyList_GET_SIZE(src.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(src.ptr(), i);
            if (api.PyArray_Check_(item)) {
                const auto* a = array_proxy(item);
                if ((a->nd == 1 || (a->nd == 2 && a->dimensions[1] == 1)) && a->dimensions[0] == 3 &&
                    api.PyArray_EquivTypes_(a->descr, double_descr())) {
                    Eigen::Vector3d p;
                    for (int d = 0; d < 3; ++d) std::memcpy(&p[d], a->data + d * a->strides[0], sizeof(double));
                    value.push_back(p);
                    continue;
                }
            }
            make_caster<Eigen::Vector3d> conv;
            const object held = reinterpret_borrow<object>(item);
            if (!conv.load(held, convert)) return false;
            value.push_back(cast_op<Eigen::Vector3d&&>(std::move(conv)));
        }
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

// Behaviour objects are Python classes of their own, never converted to or from
// Python callables, whatever else a registration source includes.
PYBIND11_MAKE_OPAQUE(geovex::simulator)
PYBIND11_MAKE_OPAQUE(geovex::Kernel)
PYBIND11_MAKE_OPAQUE(geovex::Estimator)
PYBIND11_MAKE_OPAQUE(geovex::simulator_generator)
PYBIND11_MAKE_OPAQUE(geovex::simulator_factory)
