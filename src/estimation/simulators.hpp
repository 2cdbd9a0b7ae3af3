#pragma once
// Simulators, simulator generators and factories, and the generic kinds built from
// them: sums, pools, nugget simulators and the rotated grid lookup that turns one
// base realisation into a family of realisations.
#include <functional>
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/estimator.hpp"
#include "estimation/spatial_function.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// A seed to a realisation (Python: SimulatorGenerator).
using simulator_generator = std::function<simulator(int seed)>;
// A covariance model and a seed to a realisation (Python: SimulatorFactory).
using simulator_factory = std::function<simulator(const std::vector<Covariance>& covs, int seed)>;

// Σ s_i(x) in list order, from 0.0.
simulator create_simulator(const std::vector<simulator>& simulators);

// Seed s: the sum of g_i(d_i), d_i the i-th draw of an engine seeded with s.
simulator_generator create_simulator_generator(const std::vector<simulator_generator>& generators);

// The rotated grid generator: `base` is evaluated once on an n_base³ grid over the
// bounding box of `corners` (already in E's transformed space); seed s then gives
// base(R_s·(E·x)), R_s a random rotation about the centre of that box. Locations
// that fall outside the box give NaN. `seed` is not used. `what`, the call made,
// opens a refusal of the base grid's size.
simulator_generator create_simulator_generator(const Ellipsoid& E, const points& corners, const simulator& base,
                                               int n_base, int seed, int n_threads, const std::string& what);

// Seed s: Σ w_j·s_j(x) with weights drawn from s, Σ w_j² = 1.
simulator_generator create_simulator_pool(const std::vector<simulator>& simulators);

// scale × a fresh standard normal variate at every call (the location is ignored).
// One engine per hardware thread; a call uses the engine of the calling thread of
// the outermost parallel region.
simulator create_nugget_simulator(double scale, int seed);
simulator_generator create_nugget_generator(double scale);

// Conditional simulation: the simulator plus the estimate of the data residuals.
std::vector<double> simulate(const simulator& sim, const Estimator& estimator, const points& target_locs,
                             const Neighborhood& neighborhood, const points& data_locs,
                             const std::vector<double>& data, int n_threads);

// The 8 corners of a box, in cov's transformed space, that holds every rotation of
// the transformed corners about the box's centre.
points enclosing_rotation_corners(const points& corners, const Covariance& cov, int n_threads);

// Helpers shared by the spectral and turning-bands builders.

// The 8 corners of the axis-aligned bounding box of `corners` (x outermost, z
// innermost, each minimum then maximum). An empty list throws std::invalid_argument
// opened by `what`, the call made.
points axis_aligned_corners(const points& corners, const std::string& what);

// A model over a list: one master draw per structure; nuggets become nugget
// simulators of scale sqrt(sill), every other structure build(structure, draw).
simulator compose_simulator(const std::vector<Covariance>& covs, int seed,
                            const std::function<simulator(const Covariance&, int)>& build);

// A generator over a list: nuggets become nugget generators and take no draw; every
// other structure takes one draw d and becomes build(structure, d).
simulator_generator compose_generator(const std::vector<Covariance>& covs, int seed,
                                      const std::function<simulator_generator(const Covariance&, int)>& build);

// The same structure with unit, unrotated-in-effect ranges: what the base
// realisation of a rotated grid generator is simulated with.
Covariance isotropic_copy(const Covariance& cov);

}  // namespace geovex
