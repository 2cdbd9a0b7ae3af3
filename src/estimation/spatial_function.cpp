/*
 * Samples a callable at each location in parallel, refusing an empty one up front; each iteration
 * writes only its own slot, so no locking is needed.
 */
#include "estimation/spatial_function.hpp"

#include <limits>

#include "module/threads.hpp"

namespace geovex {

std::vector<double> evaluate_spatial_function(const simulator& f, const points& locs, int n_threads) {
    if (!f) throw std::bad_function_call();
    std::vector<double> result(locs.size(), std::numeric_limits<double>::quiet_NaN());
    parallel_for(static_cast<std::int64_t>(locs.size()), n_threads,
                 [&](std::int64_t i) { result[i] = f(locs[i]); });
    return result;
}

}  // namespace geovex
