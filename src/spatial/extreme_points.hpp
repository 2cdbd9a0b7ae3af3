#pragma once
// The extreme points of a cloud along many random directions, and a random search
// for the rotation whose axis-aligned box of those points is smallest.
#include <string>
#include <tuple>

#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"
#include "spatial/grid.hpp"

namespace geovex {

points extreme_points(const points& locations, int n_rays, int seed, int n_threads);
// The same for a caller of its own, named in a refusal.
points extreme_points(const points& locations, int n_rays, int seed, int n_threads, const std::string& caller);

std::tuple<Ellipsoid, BoundingBox> optimize_rotation(const points& locations, int sample_size, int n_iterations,
                                                     int n_threads, int seed, bool use_fixed_samples, int n_rays);

}  // namespace geovex
