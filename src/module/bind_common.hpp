#pragma once
// Included first by every registration source: the binding library, the point
// conversion and the opaque behaviour types. Algorithms never include this.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>

#include "module/types.hpp"
#include "covariance/kernel.hpp"
#include "estimation/estimator.hpp"
#include "estimation/simulators.hpp"
#include "estimation/spatial_function.hpp"

namespace py = pybind11;

namespace pybind11 {
namespace detail {

// Points travel as float64 arrays of shape (3, 1). Input also takes shape (3,) and
// any 3-element sequence of numbers (in the converting pass only, so that overloads
// taking exact arrays are preferred first).
template <>
struct type_caster<Eigen::Vector3d> {
public:
    PYBIND11_TYPE_CASTER(Eigen::Vector3d, const_name("numpy.ndarray[numpy.float64[3, 1]]"));

    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;
        array_t<double, array::c_style | array::forcecast> arr;
        if (isinstance<array_t<double>>(src)) {
            arr = array_t<double, array::c_style | array::forcecast>::ensure(src);
        } else {
            if (!convert) return false;
            if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
            arr = array_t<double, array::c_style | array::forcecast>::ensure(src);
        }
        if (!arr) return false;
        const bool shape_ok = (arr.ndim() == 1 && arr.shape(0) == 3) ||
                              (arr.ndim() == 2 && arr.shape(0) == 3 && arr.shape(1) == 1);
        if (!shape_ok) return false;
        const double* d = arr.data();
        value = Eigen::Vector3d(d[0], d[1], d[2]);
        return true;
    }

    static handle cast(const Eigen::Vector3d& v, return_value_policy, handle) {
        array_t<double> out({ssize_t(3), ssize_t(1)});
        double* d = out.mutable_data();
        d[0] = v[0];
        d[1] = v[1];
        d[2] = v[2];
        return out.release();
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
