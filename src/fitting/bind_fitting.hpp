#pragma once
// Registration pieces of the fitting area. register_optimization_module calls them
// in the one fixed order its source lists; each area source defines its own.
#include "module/bind_common.hpp"

namespace geovex {

void register_optimization_module(py::module_& m);

// Rows 34-39: Projection, Isomorphism, optimize_projection, optimize_isomorphism,
// IsomorphismParameters (fitting/bind_projection.cpp).
void register_projection_bindings(py::module_& m);

}  // namespace geovex
