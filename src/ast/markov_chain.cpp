/*
 * Instantiates draw_class and the three-dimensional simulation for double scalars.
 */
#include "ast/markov_chain_impl.hpp"

namespace geovex {

template std::int32_t draw_class<double>(const std::vector<double>&, engine&);
template struct markov_chain_simulation<double, 3>;

}  // namespace geovex
