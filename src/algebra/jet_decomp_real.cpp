// The decompositions of the Jet algebra over double.
#include "algebra/jet_decomp_impl.hpp"

namespace geovex {

GEOVEX_DECOMP_DEFINE(double)

}  // namespace geovex
