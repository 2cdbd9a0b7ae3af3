#pragma once
// A simulator (Python: SpatialFunction) maps a location to a value.
#include <functional>
#include <vector>

#include "module/types.hpp"

namespace geovex {

using simulator = std::function<double(const point&)>;

// Evaluates f at every location in a statically scheduled parallel loop; the
// result has one slot per location, in input order.
std::vector<double> evaluate_spatial_function(const simulator& f, const points& locs, int n_threads);

}  // namespace geovex
