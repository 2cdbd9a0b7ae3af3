/*
 * Instantiates the class and cost registration steps for Jet scalars.
 */
#include "ast/bind_ast_classes_impl.hpp"

namespace geovex {

template void register_ast_classes<Jet>(py::module_& m);
template void register_ast_cost<Jet>(py::module_& m);

}  // namespace geovex
