/*
 * Instantiates the Function members of ast/function_impl.hpp for double scalars.
 */
#include "ast/function_impl.hpp"

namespace geovex {

template struct ast_nodes<double>::Function;

}  // namespace geovex
