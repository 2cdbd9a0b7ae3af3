/*
 * Instantiates the class and cost registration steps for double scalars.
 */
#include "ast/bind_ast_classes_impl.hpp"

namespace geovex {

template void register_ast_classes<double>(py::module_& m);
template void register_ast_cost<double>(py::module_& m);

}  // namespace geovex
