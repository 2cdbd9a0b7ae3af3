#pragma once
// Turning-bands simulation: sums of one-dimensional line processes along random
// directions in a covariance's transformed space, and the factory and generators
// built on them.
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/simulators.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {

// sqrt(2)·scale·cos(f·(a·x) + φ), a = E.forwardᵀ·direction, f and φ drawn from seed.
simulator gaussian_line_simulator(double scale, const point& direction, const Ellipsoid& E, int seed);
// A random-sign sawtooth of unit cells covering the corners' projections; a line that
// would need more than 10000 cells becomes a nugget line of the same scale. The
// corners must be non-empty with a finite projected extent (std::invalid_argument).
simulator spherical_line_simulator(double scale, const points& corners, const point& direction, const Ellipsoid& E,
                                   int seed);
// As the spherical line, with cells of one random length for the whole line.
simulator exponential_line_simulator(double scale, const points& corners, const point& direction,
                                     const Ellipsoid& E, int seed);

// n lines (n >= 0, std::invalid_argument otherwise), each of variance sill / n.
simulator create_tbsim_simulator(const points& corners, const Covariance& cov, int seed, int n);
simulator create_tbsim_simulator(const points& corners, const std::vector<Covariance>& covs, int seed, int n);
simulator_factory create_tbsim_factory(const points& corners, int n);
simulator_generator create_tbsim_simulator_generator(const points& corners, const Covariance& cov, int seed, int n,
                                                     int n_threads, int n_base);
simulator_generator create_tbsim_simulator_generator(const points& corners, const std::vector<Covariance>& covs,
                                                     int seed, int n, int n_threads, int n_base);

}  // namespace geovex
