// The Jet instance on its own: Jet arithmetic is the costly half to compile.
#include "ast/operators_impl.hpp"

namespace geovex {

template struct ast_ops<Jet>;

}  // namespace geovex
