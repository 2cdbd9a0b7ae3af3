#pragma once
// An estimator maps (target locations, search neighbourhood over the data, data
// locations, data values, thread count) to one estimate per target.
#include <functional>
#include <vector>

#include "module/types.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

using Estimator = std::function<std::vector<double>(const points& target_locs, const Neighborhood& neighborhood,
                                                    const points& data_locs, const std::vector<double>& data,
                                                    int n_threads)>;

}  // namespace geovex
