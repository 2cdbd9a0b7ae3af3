#include "ast/operators_impl.hpp"

namespace geovex {

template struct ast_ops<double>;

}  // namespace geovex
