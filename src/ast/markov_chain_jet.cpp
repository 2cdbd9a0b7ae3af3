/*
 * Instantiates the class draw and the 3-parameter simulation for Jet.
 */
#include "ast/markov_chain_impl.hpp"

namespace geovex {

template std::int32_t draw_class<Jet>(const std::vector<Jet>&, engine&);
template struct markov_chain_simulation<Jet, 3>;

}  // namespace geovex
