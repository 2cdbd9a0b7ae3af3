#include "estimation/fim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "covariance/covariance_computer.hpp"
#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/fft.hpp"
#include "spatial/grid.hpp"

namespace geovex {
namespace fft {

namespace {

constexpr int kKernelSamples = 2000000;

// Periodic lag of cell c on an axis of n cells: 0 … n/2, then the negative lags.
inline std::int64_t lag_of(std::int64_t c, std::int64_t n) { return c <= n / 2 ? c : c - n; }

// The field index stored in output layer c: the field is centred on the grid, and
// with an even count the last layer repeats index n/2 (the same cell as -n/2).
inline std::int64_t source_of(std::int64_t c, std::int64_t n) {
    if (n % 2 == 0 && c == n - 1) return n / 2;
    return c - n / 2;
}

}  // namespace

FimCovSimulation::FimCovSimulation(const points& corners, int nx, int ny, int nz, const Covariance& cov, int seed,
                                   int n_threads)
    : ellipsoid(cov.anisotropy), amplitude(std::sqrt(cov.sill)) {
    counts[0] = std::max(nx, 1);
    counts[1] = std::max(ny, 1);
    counts[2] = std::max(nz, 1);
    const int m = team_size(n_threads);

    std::lock_guard<std::mutex> lock(fft_mutex());
    init_fft_threads();
    set_fft_n_threads(m);

    const BoundingBox B(ellipsoid.forward(corners, m));
    for (int a = 0; a < 3; ++a) {
        extent[a] = 1.5 * B.length()[a];
        if (!std::isfinite(extent[a]))
            throw std::invalid_argument("FIM: the corners must have finite coordinates after transformation");
        if (extent[a] < 1e-20) counts[a] = 1;
        cell[a] = extent[a] / double(counts[a]) + 1e-20;
        origin[a] = B.lower()[a] - 2.0 * cell[a];
    }
    const std::int64_t NX = counts[0], NY = counts[1], NZ = counts[2];
    if (double(NX) * double(NY) * double(NZ) > 4.0e18) throw std::length_error("FIM: too many grid cells");
    // The covariance grid, its half spectrum and the kept field live together.
    check_fits_in_memory(double(NX) * double(NY) * (double(NZ) + 2.0 * double(NZ / 2 + 1)) * sizeof(double),
                         "FIM: a grid of " + std::to_string(NX) + " x " + std::to_string(NY) + " x " +
                             std::to_string(NZ) + " cells");
    const std::int64_t N = NX * NY * NZ;

    // Covariance on the periodic grid: every cell written once, by its own lag.
    array A(NX, NY, NZ, 0.0);
    {
        const TabulatedKernel K = tabulate_kernel(cov, kKernelSamples);
        parallel_for(NX, m, [&](std::int64_t i) {
            const double hx = double(lag_of(i, NX)) * cell[0];
            for (std::int64_t j = 0; j < NY; ++j) {
                const double hy = double(lag_of(j, NY)) * cell[1];
                double* row = A.data + (i * NY + j) * NZ;
                for (std::int64_t k = 0; k < NZ; ++k) {
                    const double hz = double(lag_of(k, NZ)) * cell[2];
                    row[k] = K(std::sqrt(hx * hx + hy * hy + hz * hz));
                }
            }
        });
    }

    complex_array S;
    S.forward(A.data, NX, NY, NZ);
    const std::int64_t NZH = NZ / 2 + 1;

    // Random phases: block t of the first axis draws from engine t.
    {
        engine master = make_engine(seed);
        std::vector<engine> engines;
        engines.reserve(static_cast<std::size_t>(m));
        for (int t = 0; t < m; ++t) engines.emplace_back(master());
        const double pi = std::acos(-1.0);
        const double total = double(N);
        for_blocks(NX, m, [&](int t, std::int64_t begin, std::int64_t end) {
            engine& eng = engines[static_cast<std::size_t>(t)];
            for (std::int64_t i = begin; i < end; ++i) {
                interruption_point();
                for (std::int64_t j = 0; j < NY; ++j)
                    for (std::int64_t k = 0; k < NZH; ++k) {
                        double* c = S.data + 2 * ((i * NY + j) * NZH + k);
                        const double r = std::sqrt(c[0] * c[0] + c[1] * c[1]);
                        const double h = std::sqrt(r / total);
                        const double phi = pi * (2.0 * uniform01(eng) - 1.0);
                        c[0] = h * std::cos(phi);
                        c[1] = h * std::sin(phi);
                    }
            }
        });
    }

    // The complex-to-real transform keeps only the Hermitian part of the planes
    // kz = 0 and, for an even NZ, kz = NZ/2, where a coefficient and its mirror
    // ((-i) mod NX, (-j) mod NY) are both stored: independent phases there would lose
    // half their power. The later of each pair becomes the conjugate of the earlier
    // one, and a coefficient that is its own mirror (kept only as its real part)
    // gets sqrt(2) to restore its variance; a 1 x 1 x 1 grid keeps its one value.
    if (N > 1) {
        const double sqrt2 = std::sqrt(2.0);
        for (std::int64_t k : {std::int64_t(0), NZ % 2 == 0 ? NZ / 2 : std::int64_t(-1)}) {
            if (k < 0) continue;
            parallel_for(NX, m, [&](std::int64_t i) {
                const std::int64_t mi = (NX - i) % NX;
                for (std::int64_t j = 0; j < NY; ++j) {
                    const std::int64_t mj = (NY - j) % NY;
                    double* c = S.data + 2 * ((i * NY + j) * NZH + k);
                    if (mi == i && mj == j) {
                        c[0] *= sqrt2;
                        c[1] *= sqrt2;
                    } else if (mi < i || (mi == i && mj < j)) {
                        const double* e = S.data + 2 * ((mi * NY + mj) * NZH + k);
                        c[0] = e[0];
                        c[1] = -e[1];
                    }
                }
            });
        }
    }

    // The field overwrites the covariance grid, which is no longer needed.
    backward_3d(A.data, S, static_cast<int>(NX), static_cast<int>(NY), static_cast<int>(NZ));

    values.assign(static_cast<std::size_t>(N), 0.0);
    parallel_for(NX, m, [&](std::int64_t ix) {
        const std::int64_t si = array::wrap(source_of(ix, NX), NX);
        for (std::int64_t iy = 0; iy < NY; ++iy) {
            const std::int64_t sj = array::wrap(source_of(iy, NY), NY);
            const double* src = A.data + (si * NY + sj) * NZ;
            double* dst = values.data() + (ix * NY + iy) * NZ;
            for (std::int64_t iz = 0; iz < NZ; ++iz) dst[iz] = src[array::wrap(source_of(iz, NZ), NZ)];
        }
    });
}

double FimCovSimulation::operator()(const point& x) const {
    const point u = ellipsoid.forward(x);
    std::int64_t idx[3];
    for (int a = 0; a < 3; ++a) {
        const double q = (u[a] - origin[a]) / cell[a];
        if (std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
        // Truncation toward zero, then the nearest edge cell.
        if (q < 1.0)
            idx[a] = 0;
        else if (q >= double(counts[a]))
            idx[a] = counts[a] - 1;
        else
            idx[a] = static_cast<std::int64_t>(q);
    }
    return values[static_cast<std::size_t>((idx[0] * counts[1] + idx[1]) * counts[2] + idx[2])] * amplitude;
}

}  // namespace fft

simulator create_fim_simulator(const points& corners, const Covariance& cov, int seed, int nx, int ny, int nz,
                               int n_threads) {
    auto sim = std::make_shared<const fft::FimCovSimulation>(corners, nx, ny, nz, cov, seed, n_threads);
    return [sim](const point& x) { return (*sim)(x); };
}

simulator create_fim_simulator(const points& corners, const std::vector<Covariance>& covs, int seed, int nx, int ny,
                               int nz, int n_threads) {
    return compose_simulator(covs, seed, [&](const Covariance& cov, int d) {
        return create_fim_simulator(corners, cov, d, nx, ny, nz, n_threads);
    });
}

simulator_factory create_fim_factory(const points& corners, int nx, int ny, int nz, int n_threads) {
    return [corners, nx, ny, nz, n_threads](const std::vector<Covariance>& covs, int seed) {
        return create_fim_simulator(corners, covs, seed, nx, ny, nz, n_threads);
    };
}

simulator_generator create_fim_simulator_generator(const points& corners, const Covariance& cov, int seed, int nx,
                                                   int ny, int nz, int n_threads, int n_base) {
    const char* what = "SimulatorGenerator.FIM";
    const points P = enclosing_rotation_corners(axis_aligned_corners(corners, what), cov, n_threads);
    const simulator F = create_fim_simulator(P, isotropic_copy(cov), seed, nx, ny, nz, n_threads);
    return create_simulator_generator(cov.anisotropy, P, F, n_base, seed, n_threads, what);
}

simulator_generator create_fim_simulator_generator(const points& corners, const std::vector<Covariance>& covs,
                                                   int seed, int nx, int ny, int nz, int n_threads, int n_base) {
    return compose_generator(covs, seed, [&](const Covariance& cov, int d) {
        return create_fim_simulator_generator(corners, cov, d, nx, ny, nz, n_threads, n_base);
    });
}

}  // namespace geovex
