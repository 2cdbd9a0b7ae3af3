// Test entry points for the simulation internals: the spectral grid itself, the
// enclosing box, the rotated grid generator, generator lists, nugget generators and
// the turning-bands line processes.
#include "module/registration.hpp"

#include "estimation/fim.hpp"
#include "estimation/simulators.hpp"
#include "estimation/tbsim.hpp"

namespace geovex {

// The functions exposed here either wrap a lambda, where arguments or results need reshaping, or
// bind the internal function's address directly, so its own signature is what Python sees. The
// callables they return can be passed back in: a simulator from constant_function can serve as the
// base of rotated_grid_generator.
void register_simulation_hooks(py::module_& t) {
    t.def("fim_grid", [](const points& corners, int nx, int ny, int nz, const Covariance& cov, int seed,
                         int n_threads) {
        const fft::FimCovSimulation s(corners, nx, ny, nz, cov, seed, n_threads);
        py::dict d;
        // The three-element ranges are copied into vectors because s is destroyed when the lambda
        // returns.
        d["extent"] = std::vector<double>(s.extent, s.extent + 3);
        d["cell"] = std::vector<double>(s.cell, s.cell + 3);
        d["origin"] = std::vector<double>(s.origin, s.origin + 3);
        d["counts"] = std::vector<std::int64_t>(s.counts, s.counts + 3);
        d["amplitude"] = s.amplitude;
        d["values"] = s.values;
        return d;
    });
    t.def("enclosing_rotation_corners", &enclosing_rotation_corners);
    t.def("rotated_grid_generator", [](const Ellipsoid& E, const points& corners, const simulator& base, int n_base,
                                       int n_threads) {
        return create_simulator_generator(E, corners, base, n_base, 0, n_threads, "rotated_grid_generator");
    });
    // The lambda selects the overload that takes a list; a bare address would be ambiguous with
    // the one called just above.
    t.def("generator_list", [](const std::vector<simulator_generator>& g) { return create_simulator_generator(g); });
    t.def("nugget_generator", &create_nugget_generator);
    t.def("nugget_simulator", &create_nugget_simulator);
    t.def("gaussian_line", &gaussian_line_simulator);
    t.def("spherical_line", &spherical_line_simulator);
    t.def("exponential_line", &exponential_line_simulator);
    // An estimator that returns the data value of each target's nearest neighbour.
    t.def("nearest_estimator", [] {
        return Estimator([](const points& targets, const Neighborhood& nb, const points&,
                            const std::vector<double>& data, int) {
            std::vector<double> out(targets.size());
            // Results follow the order of targets. The checked at() throws if a neighbour's index
            // has no data value, e.g. index 5 with three values.
            for (std::size_t i = 0; i < targets.size(); ++i) out[i] = data.at(nb.nearest_neighbor(targets[i]));
            return out;
        });
    });
    // c is captured by value because the simulator outlives this call.
    t.def("constant_function", [](double c) { return simulator([c](const point&) { return c; }); });
}

}  // namespace geovex
