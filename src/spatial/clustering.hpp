#pragma once
// Grouping points into linear features (runs of nearly collinear points) and merging
// groups whose lines continue each other. Labels are ints, -1 for no cluster.
#include <map>
#include <vector>

#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

using cluster_table = std::map<int, std::map<int, double>>;

// Angle in radians, folded into [0, pi/2], between the lines from C to A and from C
// to B; pi/2 when A or B coincides with C.
double compute_angular_distance(const point& A, const point& B, const point& C);

std::vector<int> find_clusters(const points& locs, const Ellipsoid& anisotropy, double r_tol, double angular_tol,
                               double support_threshold, int min_support_size, int n_threads);

cluster_table compute_angular_distance_between_clusters(const Ellipsoid& anisotropy, const points& locs,
                                                        const std::vector<int>& clusters, double r_tol);

std::vector<int> merge_clusters(const cluster_table& D, const points& locs, const std::vector<int>& clusters,
                                const std::vector<int>& ignored_ids, double angular_tol, double r_tol,
                                const Ellipsoid& ani);

}  // namespace geovex
