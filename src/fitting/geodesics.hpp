#pragma once
// Distances measured inside a region (a dense set of points within eps of the data)
// rather than through space, and connected groups of locations that keep clear of a
// surface.
#include <tuple>
#include <vector>

#include "module/types.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

std::vector<int> flood_fill_using_ball(const points& locs, int k_neis, const Neighborhood& surface_nei, double eps);

points create_random_dense_set(const points& pts, const Neighborhood& nei, double eps, int max_pts, int seed);

// (path, total, distances); 1e30 marks an unreachable point.
std::tuple<points, double, std::vector<double>> compute_geodesics(const points& locs, int start, int end,
                                                                  const Neighborhood& dense_nei, double eps,
                                                                  const points& dense_set);

std::vector<std::vector<double>> compute_geodesic_based_distance_matrix(const points& locs,
                                                                        const Neighborhood& dense_nei, double eps,
                                                                        const points& dense_set, int n_threads);

}  // namespace geovex
