#pragma once
// Spectral (Fourier-integral) simulation of one covariance structure on a periodic
// grid, and the simulators, factory and generators built on it.
#include <cstdint>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/simulators.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"

namespace geovex {
namespace fft {

// One realisation on a grid in the covariance's transformed space. Built once,
// read-only afterwards: lookups are safe from any number of threads.
class FimCovSimulation {
public:
    // Holds the FFT mutex for the whole construction and leaves the default OpenMP
    // and FFT planning thread counts at check_n_threads(n_threads).
    FimCovSimulation(const points& corners, int nx, int ny, int nz, const Covariance& cov, int seed,
                     int n_threads);

    // Value of the cell holding ellipsoid.forward(x); outside the grid, the nearest
    // edge cell on each axis. A NaN coordinate gives NaN.
    double operator()(const point& x) const;

    double extent[3];
    double cell[3];
    double origin[3];
    std::int64_t counts[3];
    Ellipsoid ellipsoid;
    double amplitude;
    std::vector<double> values;  // (ix * ny + iy) * nz + iz, before the amplitude
};

}  // namespace fft

simulator create_fim_simulator(const points& corners, const Covariance& cov, int seed, int nx, int ny, int nz,
                               int n_threads);
simulator create_fim_simulator(const points& corners, const std::vector<Covariance>& covs, int seed, int nx, int ny,
                               int nz, int n_threads);
simulator_factory create_fim_factory(const points& corners, int nx, int ny, int nz, int n_threads);
simulator_generator create_fim_simulator_generator(const points& corners, const Covariance& cov, int seed, int nx,
                                                   int ny, int nz, int n_threads, int n_base);
simulator_generator create_fim_simulator_generator(const points& corners, const std::vector<Covariance>& covs,
                                                   int seed, int nx, int ny, int nz, int n_threads, int n_base);

}  // namespace geovex
