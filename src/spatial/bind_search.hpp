#pragma once
// Parts of register_spatial_module kept in their own translation unit.
#include "module/registration.hpp"

namespace geovex {

void register_clustering(py::module_& m);
void register_neighborhoods(py::module_& m);
void register_rotation_search(py::module_& m);

}  // namespace geovex
