/*
 * Turns covariance structures and seeds into callables that map a location to a random value, and
 * combines them by summing, weighting or rotating. A generator is a closure from a seed to such a
 * callable; composite ones seed an engine and draw child seeds or weights in list order, so list
 * order is part of the result. The rotated kind samples its base once on a grid and then only
 * looks values up. Conditioning adds an estimate of the data residuals to a realisation. Nugget
 * callables own shared, advancing engines, so their output depends on the order of calls.
 */
#include "estimation/simulators.hpp"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/grid.hpp"

namespace geovex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A draw reinterpreted as a signed 32-bit seed.
int seed_draw(engine& eng) { return static_cast<int>(static_cast<std::int32_t>(eng())); }

// Uniform angle in [-180, 180) degrees.
double uniform_angle(engine& eng) { return uniform01(eng) * 360.0 - 180.0; }

// Every type not listed counts as a nugget, so a new structured type must be added here or the
// compose functions will replace it with noise.
bool is_nugget(const Covariance& cov) {
    switch (cov.type) {
        case Covariance::Type::Spherical:
        case Covariance::Type::Gaussian:
        case Covariance::Type::Exponential:
        case Covariance::Type::IDW: return false;
        default: return true;
    }
}

// Thread number in the outermost parallel region (0 outside any): inner regions,
// active or not, run on threads that already own their outer slot.
int outer_thread_number() { return omp_get_level() > 0 ? omp_get_ancestor_thread_num(1) : 0; }

struct SumSimulator {
    std::vector<simulator> members;
    double operator()(const point& x) const {
        double s = 0.0;
        for (const simulator& f : members) s += f(x);
        return s;
    }
};

// Weights are read by member index, so there must be at least one per member.
struct PoolSimulator {
    std::vector<simulator> members;
    std::vector<double> weights;
    double operator()(const point& x) const {
        double s = 0.0;
        for (std::size_t j = 0; j < members.size(); ++j) s += weights[j] * members[j](x);
        return s;
    }
};

// The engines sit behind shared pointers, so a copy of this object continues the same random
// streams instead of replaying them, and the const call can still advance them.
struct NuggetSimulator {
    double scale;
    std::vector<std::shared_ptr<engine>> engines;
    double operator()(const point&) const {
        const int t = outer_thread_number();
        // The engine count is fixed at creation, so a larger parallel region started later is
        // refused instead of reading past the vector.
        if (t < 0 || static_cast<std::size_t>(t) >= engines.size())
            throw std::runtime_error("A nugget simulator was called from more threads than it has engines");
        NormalDraw normal;
        return scale * normal(*engines[static_cast<std::size_t>(t)]);
    }
};

// The base realisation sampled on an axis-aligned grid, read through a rotation
// about the grid's centre. Shares the values and the grid with its generator.
struct RotatedGridLookup {
    std::shared_ptr<const std::vector<double>> values;
    std::shared_ptr<const CartesianGrid> grid;  // null: no cells (n_base < 1)
    Ellipsoid anisotropy;
    matrix3 rotation;
    // The fixed point of the rotation, in the transformed space that anisotropy.forward maps into.
    point centre;

    double operator()(const point& x) const {
        if (!grid) return kNaN;
        const point u = anisotropy.forward(x);
        // Rotates about the centre, then re-expresses the result relative to the grid's origin.
        // For u = centre this gives centre - origin whatever the rotation.
        const point v = rotation * (u - centre) + (centre - grid->origin());
        const point w = grid->transformation().matrix() * v;
        const auto [nx, ny, nz] = grid->number_of_cells();
        const std::int64_t n[3] = {nx, ny, nz};
        std::int64_t idx[3];
        for (int a = 0; a < 3; ++a) {
            // w is treated as a fraction of the grid's extent. With 4 cells, 0.6 becomes 2.4 and
            // selects cell 2, while 1.0 becomes 4 and is rejected.
            const double q = w[a] / (1.0 / double(n[a]));
            // Also false for NaN: no cell, and nothing is read.
            if (!(q >= 0.0 && q < double(n[a]))) return kNaN;
            // Truncation equals floor because q is already known to be non-negative; converting an
            // out-of-range double to an integer would be undefined.
            idx[a] = static_cast<std::int64_t>(q);
        }
        // z runs fastest, which must match the order of the grid's locations. With 4 cells per
        // axis, cell (1, 2, 3) is entry (1*4+2)*4+3 = 27.
        return (*values)[static_cast<std::size_t>((idx[0] * ny + idx[1]) * nz + idx[2])];
    }
};

}  // namespace

simulator create_simulator(const std::vector<simulator>& simulators) { return SumSimulator{simulators}; }

simulator_generator create_simulator_generator(const std::vector<simulator_generator>& generators) {
    return [generators](int seed) -> simulator {
        engine eng = make_engine(seed);
        std::vector<simulator> members;
        members.reserve(generators.size());
        for (const simulator_generator& g : generators) members.push_back(g(seed_draw(eng)));
        return SumSimulator{std::move(members)};
    };
}

// The base is sampled here, once; the returned closure only draws a rotation. With n_base below 1
// the grid stays null and every lookup gives NaN.
simulator_generator create_simulator_generator(const Ellipsoid& E, const points& corners, const simulator& base,
                                               int n_base, int /*seed*/, int n_threads, const std::string& what) {
    const int n = check_n_threads(n_threads);
    const BoundingBox box(corners);
    const point centre = box.lower() + 0.5 * box.length();
    std::shared_ptr<const CartesianGrid> grid;
    auto values = std::make_shared<std::vector<double>>();
    if (n_base >= 1) {
        // Each base cell holds its location and its value while the base is sampled.
        const double cells = double(n_base) * double(n_base) * double(n_base);
        // Checked before the grid is built. The count is formed in double because the cube of
        // n_base no longer fits a 32-bit int from 1291 on.
        check_fits_in_memory(cells * (sizeof(point) + sizeof(double)),
                             what + ": a base grid of " + std::to_string(n_base) + "^3 simulation points");
        auto g = std::make_shared<CartesianGrid>(box.length(), cell_counts{n_base, n_base, n_base}, box.lower(),
                                                 point(90.0, 0.0, 0.0));
        *values = evaluate_spatial_function(base, g->locations(what), n);
        grid = std::move(g);
    }
    // The samples are read-only from here on, so realisations can share them across threads
    // without locking.
    std::shared_ptr<const std::vector<double>> shared_values = std::move(values);
    return [shared_values, grid, E, centre](int seed) -> simulator {
        engine eng = make_engine(seed);
        // Separate statements fix the order of the draws; as arguments of one call their
        // evaluation order would be unspecified.
        const double a1 = uniform_angle(eng);
        const double a2 = uniform_angle(eng);
        const double a3 = uniform_angle(eng);
        const Ellipsoid R(1.0, 1.0, 1.0, a1, a2, a3);
        return RotatedGridLookup{shared_values, grid, E, R.matrix(), centre};
    };
}

simulator_generator create_simulator_pool(const std::vector<simulator>& simulators) {
    return [simulators](int seed) -> simulator {
        engine eng = make_engine(seed);
        std::vector<double> w(simulators.size());
        double total = 0.0;
        // The total is known only after all draws, hence two passes. Draws 0.2 and 0.6 give
        // squared weights 0.25 and 0.75, so independent members of equal variance keep that
        // variance.
        for (double& u : w) {
            u = uniform01(eng);
            total += u;
        }
        if (!w.empty())
            for (double& u : w) u = std::sqrt(u / total);
        return PoolSimulator{simulators, std::move(w)};
    };
}

simulator create_nugget_simulator(double scale, int seed) {
    engine master = make_engine(seed);
    const int T = check_n_threads(0);
    NuggetSimulator sim{scale, {}};
    sim.engines.reserve(static_cast<std::size_t>(T > 0 ? T : 1));
    // Thread t gets the t-th master draw, so a value depends on which thread evaluates the
    // location as well as on the seed.
    for (int t = 0; t < T; ++t) sim.engines.push_back(std::make_shared<engine>(master()));
    // A platform that reports no hardware threads still gets the calling thread's engine.
    if (sim.engines.empty()) sim.engines.push_back(std::make_shared<engine>(master()));
    return sim;
}

simulator_generator create_nugget_generator(double scale) {
    return [scale](int seed) { return create_nugget_simulator(scale, seed); };
}

// With datum 5 and simulated value 3 the residual is 2; where the estimator returns 2 and the
// simulator repeats 3, the result is 5. Honouring data this way needs a simulator that repeats its
// value at a location, which a nugget does not.
std::vector<double> simulate(const simulator& sim, const Estimator& estimator, const points& target_locs,
                             const Neighborhood& neighborhood, const points& data_locs,
                             const std::vector<double>& data, int n_threads) {
    if (data.size() < data_locs.size())
        throw std::invalid_argument("simulate: data has " + std::to_string(data.size()) + " values for " +
                                    std::to_string(data_locs.size()) + " data locations");
    // Refused before the simulator is sampled, so no nugget engine has advanced.
    if (!estimator) throw std::bad_function_call();
    const std::int64_t nd = static_cast<std::int64_t>(data_locs.size());
    const std::int64_t nt = static_cast<std::int64_t>(target_locs.size());
    std::vector<double> residuals(data_locs.size(), 0.0);
    const int n = check_n_threads(n_threads);
    // Data first: a simulator that draws at every call (nugget) must be read in this order.
    const std::vector<double> s_d = evaluate_spatial_function(sim, data_locs, n);
    parallel_for(nd, n, [&](std::int64_t i) { residuals[i] = data[i] - s_d[i]; });
    const std::vector<double> e = estimator(target_locs, neighborhood, data_locs, residuals, n);
    // The final loop indexes e by target, so its length must match first.
    if (e.size() != target_locs.size())
        throw std::runtime_error("simulate: the estimator returned " + std::to_string(e.size()) +
                                 " estimates for " + std::to_string(target_locs.size()) + " targets");
    const std::vector<double> s_t = evaluate_spatial_function(sim, target_locs, n);
    std::vector<double> result(target_locs.size(), 0.0);
    parallel_for(nt, n, [&](std::int64_t i) { result[i] = e[i] + s_t[i]; });
    return result;
}

namespace {

// The 8 corners of [lo, hi], x outermost, then y, then z, each lower then upper.
points box_corners(const point& lo, const point& hi) {
    points out;
    out.reserve(8);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) out.emplace_back(i ? hi.x() : lo.x(), j ? hi.y() : lo.y(), k ? hi.z() : lo.z());
    return out;
}

}  // namespace

points enclosing_rotation_corners(const points& corners, const Covariance& cov, int n_threads) {
    const int n = check_n_threads(n_threads);
    // The box is taken after the transform because the lookup rotates in that space; the returned
    // corners must not be transformed again.
    const BoundingBox B(cov.anisotropy.forward(corners, n));
    const point L = B.length();
    // Half the diagonal: box lengths 2, 4 and 4 give 0.5 * sqrt(36) = 3.
    const double R = 0.5 * std::sqrt(L.x() * L.x() + L.y() * L.y() + L.z() * L.z());
    const point Q = 0.5 * (B.lower() + B.upper());
    // Every rotation about Q of a point of the box stays within R of Q, so a cube of
    // half-width R holds them all. The small margin keeps points on the sphere of
    // radius R inside after rounding in the lookup.
    const double half = R + 1e-9 * (R + Q.cwiseAbs().maxCoeff());
    const point lo = Q - point::Constant(half);
    const point hi = Q + point::Constant(half);
    return box_corners(lo, hi);
}

points axis_aligned_corners(const points& corners, const std::string& what) {
    if (corners.empty()) throw std::invalid_argument(what + ": corners must hold at least one point");
    const BoundingBox box(corners);
    return box_corners(box.lower(), box.upper());
}

simulator compose_simulator(const std::vector<Covariance>& covs, int seed,
                            const std::function<simulator(const Covariance&, int)>& build) {
    engine master = make_engine(seed);
    std::vector<simulator> members;
    members.reserve(covs.size());
    for (const Covariance& cov : covs) {
        // Drawn for nuggets too, so changing one structure's type in place leaves the seeds of the
        // others unchanged.
        const int d = seed_draw(master);
        // The sill is a variance and the scale a standard deviation: sill 4 gives scale 2.
        if (is_nugget(cov))
            members.push_back(create_nugget_simulator(std::sqrt(cov.sill), d));
        else
            members.push_back(build(cov, d));
    }
    return create_simulator(members);
}

simulator_generator compose_generator(const std::vector<Covariance>& covs, int seed,
                                      const std::function<simulator_generator(const Covariance&, int)>& build) {
    engine master = make_engine(seed);
    std::vector<simulator_generator> generators;
    generators.reserve(covs.size());
    for (const Covariance& cov : covs) {
        // A nugget generator receives its seed later, from the summing generator. In a list of
        // nugget then A, A takes the first master draw here but the second in compose_simulator.
        if (is_nugget(cov))
            generators.push_back(create_nugget_generator(std::sqrt(cov.sill)));
        else
            generators.push_back(build(cov, seed_draw(master)));
    }
    return create_simulator_generator(generators);
}

// The rotated lookup applies the anisotropy itself, so a base that kept its ranges would have them
// applied twice.
Covariance isotropic_copy(const Covariance& cov) {
    return Covariance(cov.type, cov.sill, Ellipsoid(1.0, 1.0, 1.0, 0.0, 0.0, 0.0), cov.kernel);
}

}  // namespace geovex
