#pragma once
// Registration parts of the fitting area. register_optimization_module calls them
// in the one fixed order its source lists; each area source defines its own.
#include "module/bind_common.hpp"

#include <stdexcept>

namespace geovex {

void register_optimization_module(py::module_& m);

// A class-typed argument taken by pointer, so that None reaches the call and raises
// RuntimeError with an empty message, as a failed reference cast does. (Taken by
// reference, None would make pybind11 try the next overload and end in TypeError.)
template <class T>
const T& required_arg(const T* p) {
    if (!p) throw std::runtime_error("");
    return *p;
}

// Local covariance fields, the ensemble operations and the least-squares fits
// (bind_ensemble.cpp, bind_lsq.cpp).
void register_local_covariances(py::module_& m);
void register_optimize_local_ellipsoids(py::module_& m);
void register_ellipsoid_lbfgs_parameters(py::module_& m);
void register_optimize_local_ellipsoids_using_lbfgs(py::module_& m);
void register_ensemble_estimation(py::module_& m);
void register_ensemble_simulation(py::module_& m);
void register_optimize_ellipsoid_using_kfold(py::module_& m);
void register_ensemble_model(py::module_& m);
void register_ensemble_ellipsoid(py::module_& m);
void register_ensemble_local_ellipsoids(py::module_& m);
void register_extract_covariance_from_varmap(py::module_& m);

// N-D projections, distance pairs, geodesics and MDS (bind_projections.cpp, bind_distances.cpp).
void register_nd_projection(py::module_& m);       // row 1
void register_dist_pairs(py::module_& m);          // rows 2-4
void register_kernel_projections(py::module_& m);  // rows 5-8
void register_geodesics(py::module_& m);           // rows 9-12
void register_mds(py::module_& m);                 // rows 13-14

// Cross-validation error, covariance and ellipsoid searches (bind_fitting_core.cpp).
void bind_optimize_ellipsoid_using_idw(py::module_& m);
void bind_optimize_covariance_using_idw(py::module_& m);
void bind_compute_ellipsoid_error_idw(py::module_& m);
void bind_compute_covariance_error_idw(py::module_& m);
void bind_optimize_covariance(py::module_& m);
void bind_covariance_error_function(py::module_& m);
void bind_ellipsoid_optimization_parameters(py::module_& m);
void bind_optimize_ellipsoid(py::module_& m);

// Rows 34-39: Projection, Isomorphism, optimize_projection, optimize_isomorphism,
// IsomorphismParameters (fitting/bind_projection.cpp).
void register_projection_bindings(py::module_& m);

}  // namespace geovex
