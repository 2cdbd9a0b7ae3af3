// The node classes compiled once per scalar type.
#include "ast/ast.hpp"

namespace geovex {

template struct ast_nodes<double>;
template struct ast_nodes<Jet>;

}  // namespace geovex
