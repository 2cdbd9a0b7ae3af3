#pragma once
// Weighted averages of anisotropy ellipsoids. Axes have no intrinsic order or sign,
// so the average is built greedily: each next ellipsoid is aligned to the running
// average (the permutation and signs of its axes nearest to it) before it is merged.
#include <vector>

#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// The weighted average of the ellipsoids (r1[i], r2[i], r3[i], azimuth[i], dip[i],
// rake[i]) for i < len(w); only the ratios of the weights matter. Throws
// std::invalid_argument for an empty w, a weight that is not finite, a parameter
// list shorter than w, or weights whose running sum reaches 0 while merging (0 / 0).
Ellipsoid ensemble_model(const std::vector<double>& w, const std::vector<double>& r1, const std::vector<double>& r2,
                         const std::vector<double>& r3, const std::vector<double>& azimuth,
                         const std::vector<double>& dip, const std::vector<double>& rake);

Ellipsoid ensemble_ellipsoid(const std::vector<double>& w, const std::vector<Ellipsoid>& ellipsoids);

// Per target, the average of its neighbouring local ellipsoids weighted by
// ellipsoid_weights[k] / (d^3 + eps), normalised. A target without any neighbour
// gets the default (unit) ellipsoid. Throws std::invalid_argument for a weight that
// is not finite, given or computed (a target on a location with eps = 0).
std::vector<Ellipsoid> ensemble_local_ellipsoids(const points& target_locs, const points& ellipsoid_locs,
                                                 const std::vector<Ellipsoid>& ellipsoids,
                                                 const std::vector<double>& ellipsoid_weights, int n_neis,
                                                 double max_radius, int max_neis_octant, double eps, int n_threads,
                                                 const std::vector<int>& dhids, int max_neis_by_dhid);

}  // namespace geovex
