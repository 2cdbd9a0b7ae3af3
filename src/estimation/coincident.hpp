#pragma once
// Data at exactly the same location (twin holes, repeat assays) give a kriging system
// identical rows, so it is singular, and a pivoted solve would keep whichever copy its
// pivoting met first: a choice that follows rounding, from target to target and
// between solvers. Every kriging path instead lets such data share their weight
// equally, the minimum-norm solution of the singular system. That is the system with
// each group merged into one datum at the location carrying the group's mean value;
// the estimate is the same and so is the variance (which any solution of a consistent
// system gives alike).
//
// The neighbour search is not affected: the merging is done on the neighbours it
// chose, so copies left out by a cap stay out.
#include <cstddef>
#include <vector>

#include "estimation/cov_batch.hpp"
#include "module/types.hpp"

namespace geovex {

class CoincidentGroups {
public:
    // Groups the neighbours idx[0 … n) (distinct data indices into locs and values) by
    // exact location. True when two or more of them share one; then members() holds,
    // in the order of idx, the first neighbour at each location, values() the mean of
    // the values of the neighbours there (added in increasing index order, so that it
    // does not depend on the search order). False when no two coincide, with nothing
    // kept. Locations with a coordinate that is not finite are never merged.
    bool group(const std::size_t* idx, std::size_t n, const points& locs, const std::vector<double>& values);

    const std::vector<std::size_t>& members() const { return members_; }
    const std::vector<double>& values() const { return values_; }

    // x and z of the merged data, for a system built from them.
    void take(const points& locs, PointColumns& x, std::vector<double>& z) const;

private:
    std::vector<std::size_t> order_, first_, counts_;  // scratch
    std::vector<std::size_t> members_;
    std::vector<double> values_;
};

}  // namespace geovex
