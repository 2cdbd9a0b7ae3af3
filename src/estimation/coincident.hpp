#pragma once
// Data at one location (twin holes, repeat assays) give a kriging system identical
// rows, so it is singular, and a pivoted solve would keep whichever copy its pivoting
// met first: a choice that follows rounding, from target to target and between
// solvers. Data closer than the nugget's zero-lag distance (1e-8: kernel.hpp) are the
// same location to the model, though not to the solve, which then amplifies rounding
// into estimates that jump across the location. Every kriging path instead lets such
// data share their weight equally, the minimum-norm solution of the singular system:
// the system with each group merged into one datum carrying the group's mean value;
// the estimate is the same and so is the variance (which any solution of a consistent
// system gives alike).
//
// A group is what chains of such near pairs join (single linkage): data a and c fall
// in one group through b when a and b, and b and c, are closer than 1e-8, however far
// a lies from c. The merged datum stands at the location of the group's lowest data
// index. What joins, where the datum stands and its value depend on the set of
// neighbours only, never on the order the search gave them in.
//
// The neighbour search is not affected: the merging is done on the neighbours it
// chose, so copies left out by a cap stay out, and so do links through them.
#include <cstddef>
#include <vector>

#include "estimation/cov_batch.hpp"
#include "module/types.hpp"

namespace geovex {

class CoincidentGroups {
public:
    // Groups the neighbours idx[0 … n) (distinct data indices into locs and values).
    // True when two or more of them fall in one group; then members() holds, in the
    // order of idx, one datum per group at the place of its first neighbour: the
    // group's lowest data index, and values() the group's mean (each value divided by
    // the count, then added in increasing index order, so that it is finite whenever
    // the values are). False when no two are near copies, with nothing kept.
    bool group(const std::size_t* idx, std::size_t n, const points& locs, const std::vector<double>& values);

    const std::vector<std::size_t>& members() const { return members_; }
    const std::vector<double>& values() const { return values_; }

    // x and z of the merged data, for a system built from them.
    void take(const points& locs, PointColumns& x, std::vector<double>& z) const;

private:
    std::size_t find(std::size_t p);

    std::vector<std::size_t> order_, parent_;  // scratch
    std::vector<double> key_;                  // scratch
    std::vector<std::size_t> members_;
    std::vector<double> values_;
};

}  // namespace geovex
