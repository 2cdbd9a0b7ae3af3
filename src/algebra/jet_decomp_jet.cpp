// The decompositions of the Jet algebra over Jet.
#include "algebra/jet_decomp_impl.hpp"

namespace geovex {

GEOVEX_DECOMP_DEFINE(Jet)

}  // namespace geovex
