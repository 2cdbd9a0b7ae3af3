/*
 * Instantiates the operator and eval registration steps for Jet scalars.
 */
#include "ast/bind_ast_ops_impl.hpp"

namespace geovex {

template void register_ast_operator_family<Jet>(py::module_& m);
template void register_ast_eval_family<Jet>(py::module_& m);

}  // namespace geovex
