#pragma once
// One registration function per area; the module body calls them in a fixed order.
#include "module/bind_common.hpp"

namespace geovex {

void register_spatial_module(py::module_& m);
// Later areas, in the order the module body calls them:
void register_covariance_module(py::module_& m);
void register_grid_module(py::module_& m);
void register_simulation_module(py::module_& m);
void register_fim_module(py::module_& m);
void register_tbsim_module(py::module_& m);
void register_distribution_module(py::module_& m);
void register_estimation_module(py::module_& m);
void register_variogram_module(py::module_& m);
void register_kfold_module(py::module_& m);
void register_optimization_module(py::module_& m);  // fitting/bind_fitting.cpp
void register_fft_module(py::module_& m);
void register_rotation_module(py::module_& m);  // fitting/bind_rotation.cpp
void register_algebra_and_ast_modules(py::module_& m);  // algebra/bind_algebra.cpp
template <class T>
void register_ast_module(py::module_& m);  // ast/bind_ast_module.cpp, for double and Jet
void register_ceres_module(py::module_& m);  // ast/bind_ceres.cpp
template <class T>
void _register_transiogram(py::module_& m);  // ast/bind_transiogram.cpp, for double and Jet
template <class T>
void _register_markov(py::module_& m);  // ast/bind_markov.cpp, for double and Jet

// Run last: puts the check for missing C++ objects in front of every binding
// registered before it (module/bind_guard.cpp).
void guard_unconstructed_instances(py::module_& m);

// Called (with the interpreter lock) as every binding returns or throws: an interrupt
// taken by the call's polls and not raised by it goes back to the interpreter, which
// raises KeyboardInterrupt at its next check (module/module.cpp).
void end_of_module_call(bool raised_keyboard_interrupt);

#ifdef GEOVEX_TEST_HOOKS
void register_test_hooks(py::module_& m);
#endif

}  // namespace geovex
