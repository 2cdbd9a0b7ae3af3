#include "fitting/mds.hpp"

#include <ceres/ceres.h>
#include <ceres/dynamic_numeric_diff_cost_function.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/solve_guard.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// Below this many distance evaluations a parallel region costs more than it saves;
// rows and pairs are independent, so the thread count never changes a result.
constexpr double serial_work = 20000.0;

int threads_for(double work, int n_threads) { return work < serial_work ? 1 : n_threads; }

// The optimize_mean form: one residual, the mean squared relative error over the
// included pairs. Symmetrised distances are read once per evaluation, so they are
// kept flat.
struct mds_mean_residual {
    std::int32_t dim;
    std::int32_t N;
    std::vector<double> T;  // T[a * N + b] = (D[a][b] + D[b][a]) * 0.5
    std::int32_t n_threads;
    bool do_sphering;
    double sphering_weight;

    bool operator()(double const* const* parameters, double* residuals) const {
        const double* v = parameters[0];
        const std::size_t n = static_cast<std::size_t>(N);
        std::vector<double> sphered;
        if (do_sphering) {
            const double scale = parameters[1][0];
            sphered.resize(n * dim);
            for (std::size_t p = 0; p < n; ++p) {
                Eigen::Map<const Eigen::VectorXd> x(v + p * dim, dim);
                Eigen::Map<Eigen::VectorXd>(sphered.data() + p * dim, dim) = x / x.norm() * scale * scale;
            }
            v = sphered.data();
        }
        // Per-row sums, added in row order afterwards: the mean does not depend on
        // the thread count.
        std::vector<double> sumsq(n, 0.0), count(n, 0.0);
        parallel_for(N, threads_for(0.5 * double(N) * N * dim, n_threads), [&](std::int64_t a) {
            Eigen::Map<const Eigen::VectorXd> xa(v + a * dim, dim);
            for (std::int64_t b = a; b < N; ++b) {
                const double t = T[a * N + b];
                const bool included = a != b && t > 0.0 && t < 1e20;
                if (included) {
                    Eigen::Map<const Eigen::VectorXd> xb(v + b * dim, dim);
                    const double rel = ((xa - xb).norm() - t) / t;
                    sumsq[a] += rel * rel;
                    count[a] += 1.0;
                }
            }
        });
        double s = 0.0, c = 0.0;
        for (std::size_t a = 0; a < n; ++a) {
            s += sumsq[a];
            c += count[a];
        }
        residuals[0] = s / c;
        return true;
    }
};

// One pair of points in a problem posed pair by pair: the pair's relative error,
// written `copies` times (the matrix form holds every pair in both of its cells).
// Parameter blocks: the two points, then the sphere scale when sphering.
//
// The whole configuration as one parameter block makes the solver eliminate a single
// dense block of N*dim columns at every step, through all N*N rows: about N^4 work
// through a strided product, minutes at a few hundred points. Blocks of one point
// each give a Jacobian with 2*dim non-zeros per row, which the iterative solver only
// multiplies by.
struct mds_pair_residual {
    std::int32_t dim;
    double t;
    std::int32_t copies;
    bool do_sphering;

    bool operator()(double const* const* parameters, double* residuals) const {
        Eigen::Map<const Eigen::VectorXd> xa(parameters[0], dim);
        Eigen::Map<const Eigen::VectorXd> xb(parameters[1], dim);
        double rel;
        if (do_sphering) {
            const double scale = parameters[2][0];
            const double na = xa.norm(), nb = xb.norm();
            double sq = 0.0;
            for (int k = 0; k < dim; ++k) {
                const double d = xa[k] / na * scale * scale - xb[k] / nb * scale * scale;
                sq += d * d;
            }
            rel = (std::sqrt(sq) - t) / t;
        } else {
            rel = ((xa - xb).norm() - t) / t;
        }
        for (int c = 0; c < copies; ++c) residuals[c] = rel;
        return true;
    }
};

// A residual that no coordinate moves: a pair of a point with itself (-1), or the 0
// of a problem without any included pair, so that the solver still runs and reports
// the cost of the start.
struct mds_constant_residual {
    double value;

    bool operator()(double const* const*, double* residuals) const {
        residuals[0] = value;
        return true;
    }
};

// Bytes a pair's residual block costs beyond kResidualBlockBytes: its functor, the
// Jacobian cells and their block structure, the solver's per-row work space
// (measured at 1000 points: about 570 bytes per pair in all in dim 2, 840 in dim 10).
double pair_bytes(int dim) { return 320.0 + 48.0 * dim; }

// The solver sums the costs and gradients of its residual blocks per worker thread,
// in an order set by thread timing: with one block per pair, its threads would change
// the result from run to run. Its linear solver runs on one thread anyway and a pair
// costs a few dozen operations, so one thread loses next to nothing (measured: the
// same time on 1 and 8 threads at 200 and 400 points).
constexpr int pair_solver_threads = 1;

template <class Functor>
void add_mds_block(ceres::Problem& problem, const Functor& functor, SolveErrors& errors, int n_residuals,
                   const std::vector<int>& sizes, const std::vector<double*>& blocks) {
    auto* cost = new ceres::DynamicNumericDiffCostFunction<Guarded<Functor>, ceres::CENTRAL>(
        make_guarded(functor, errors));
    for (int size : sizes) cost->AddParameterBlock(size);
    cost->SetNumResiduals(n_residuals);
    problem.AddResidualBlock(cost, nullptr, blocks);
}

// One try's problem over the coordinates (and the sphere scale when used) that the
// caller filled; the cost functions are owned by the problem.
using build_problem = std::function<bool(ceres::Problem&, std::vector<double>&, double&, SolveErrors&)>;
using start_point = std::function<double(engine&)>;

std::vector<Eigen::VectorXd> mds_driver(int dim, int N, const std::vector<std::vector<double>>& initial_guess,
                                        int n_iterations, bool debug, int seed, int ntries, double eps,
                                        const start_point& draw, const build_problem& build, bool do_sphering,
                                        const char* what, int solver_threads) {
    engine main_engine = make_engine(seed);
    std::vector<Eigen::VectorXd> best;
    if (ntries < 1) return best;
    double best_cost = 1e20;
    const std::size_t n = static_cast<std::size_t>(N);
    const bool use_guess = initial_guess.size() == n;
    for (int attempt = 0; attempt < ntries; ++attempt) {
        interruption_point();
        engine eng = make_engine(main_engine());
        // A problem of a million pairs takes about a second to free: owned by a solve
        // state, it is freed after the call has answered, on an interrupt too.
        struct TryState : SolveState {
            std::vector<double> v;
            double s = 1.0;
        };
        const auto state = make_solve_state<TryState>();
        std::vector<double>& v = state->v;
        double& s = state->s;
        v.resize(n * dim);
        for (std::size_t p = 0; p < n; ++p)
            for (int k = 0; k < dim; ++k) v[p * dim + k] = use_guess ? initial_guess[p][k] : draw(eng);

        // Whether a residual block joins two points: the preconditioner below needs
        // points left after the solver eliminates one independent set of them.
        const bool linked = build(state->problem, v, s, state->errors);
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::ITERATIVE_SCHUR;
        options.max_num_iterations = n_iterations;
        options.num_threads = solver_threads;
        options.minimizer_progress_to_stdout = debug;
        if (linked) {
            // Pair by pair, each step is an inner iterative solve. Solved loosely (the
            // default forcing 0.1), the steps stray from the exact ones of a single
            // block and land in other local minima, worse ones as often as better; at
            // 1e-3 with the block preconditioner of the reduced system the final costs
            // were as low as with exact steps, over many random starts.
            options.preconditioner_type = ceres::SCHUR_JACOBI;
            options.eta = 1e-3;
        }
        ceres::Solver::Summary summary;
        guarded_solve(options, state->problem, summary, state->errors, what);

        // A negative final cost means the solver never evaluated one (it reports -1):
        // such a try cannot be compared and is dropped, as a NaN cost is.
        const double cost = summary.final_cost;
        if (cost >= 0.0 && best_cost > cost) {
            best.assign(n, Eigen::VectorXd(dim));
            for (std::size_t p = 0; p < n; ++p) {
                best[p] = Eigen::Map<const Eigen::VectorXd>(v.data() + p * dim, dim);
                if (do_sphering) best[p] = best[p] / best[p].norm() * s * s;
            }
            best_cost = cost;
        }
        if (eps > best_cost) break;
    }
    return best;
}

void check_common(int dim, int N, const std::vector<std::vector<double>>& initial_guess, const std::string& what) {
    if (dim < 1) throw std::invalid_argument(what + ": dim must be at least 1");
    if (N < 0) throw std::invalid_argument(what + ": N must not be negative");
    if (N == 0) throw std::invalid_argument(what + ": N must be at least 1 (no coordinates to fit)");
    if (initial_guess.size() == static_cast<std::size_t>(N))
        for (const auto& row : initial_guess)
            if (row.size() < static_cast<std::size_t>(dim))
                throw std::invalid_argument(what + ": a row of initial_guess has fewer than dim values");
}

// The coordinates are counted in int by the solver, as are its residuals.
void check_pair_problem(int dim, int N, std::int64_t n_blocks, int residuals_per_block, int block_parameters,
                        const std::string& what, const std::string& request) {
    check_block_size(residuals_per_block, block_parameters, what, request);
    if (std::int64_t(N) * dim > std::numeric_limits<int>::max())
        throw std::length_error(what + ": " + request + " needs " + std::to_string(std::int64_t(N) * dim) +
                                " coordinates, more than the solver can count (at most 2147483647)");
    check_problem_residuals(n_blocks * residuals_per_block, what, request);
    // The minimizer keeps about a dozen vectors of all the coordinates as well.
    check_fits_in_memory(double(n_blocks) * (kResidualBlockBytes + pair_bytes(dim)) + 12.0 * 8.0 * double(N) * dim,
                         what + " (" + request + ")");
}

}  // namespace

std::vector<Eigen::VectorXd> dense_MDS(int dim, int N, const dist_matrix& D,
                                       const std::vector<std::vector<double>>& initial_guess, int n_iterations,
                                       bool debug, int n_threads, int seed, int ntries, double eps,
                                       bool optimize_mean, bool do_sphering, double sphering_weight) {
    const std::string what = "dense_MDS";
    check_common(dim, N, initial_guess, what);
    check_square(D, static_cast<std::size_t>(N), what.c_str());
    const int threads = check_n_threads(n_threads);
    if (ntries < 1) return {};
    const std::string request = "N = " + std::to_string(N) + " points in dim = " + std::to_string(dim);

    double u = 0.0;
    for (const auto& row : D)
        for (double x : row) u = std::max(u, x);
    auto draw = [u](engine& eng) { return uniform01(eng) * 2.0 * u - u; };

    if (optimize_mean) {
        // One residual over every coordinate: a single block is what it depends on.
        const std::int64_t n_parameters = std::int64_t(N) * dim + (do_sphering ? 1 : 0);
        check_block_size(1, n_parameters, what, request);
        check_fits_in_memory(double(N) * double(N) * 8.0, what + " (" + request + ")");
        mds_mean_residual functor{dim, N, std::vector<double>(std::size_t(N) * N), threads, do_sphering,
                                  sphering_weight};
        for (int a = 0; a < N; ++a)
            for (int b = 0; b < N; ++b) functor.T[std::size_t(a) * N + b] = (D[a][b] + D[b][a]) * 0.5;
        auto build = [&](ceres::Problem& problem, std::vector<double>& v, double& s, SolveErrors& errors) {
            std::vector<int> sizes{N * dim};
            std::vector<double*> blocks{v.data()};
            if (do_sphering) {
                sizes.push_back(1);
                blocks.push_back(&s);
            }
            add_mds_block(problem, functor, errors, 1, sizes, blocks);
            return false;
        };
        return mds_driver(dim, N, initial_guess, n_iterations, debug, seed, ntries, eps, draw, build,
                          do_sphering, what.c_str(), threads);
    }

    // The included pairs: a != b and 0 < t < 1e20. Excluded pairs and the diagonal
    // hold residual 0 whatever the coordinates, so they need no block.
    std::int64_t n_pairs = 0;
    for (int a = 0; a < N; ++a)
        for (int b = a + 1; b < N; ++b) {
            const double t = (D[a][b] + D[b][a]) * 0.5;
            if (t > 0.0 && t < 1e20) ++n_pairs;
        }
    check_pair_problem(dim, N, n_pairs, 2, 2 * dim + (do_sphering ? 1 : 0), what, request);
    std::vector<dist_pair> pairs;
    pairs.reserve(static_cast<std::size_t>(n_pairs));
    for (int a = 0; a < N; ++a)
        for (int b = a + 1; b < N; ++b) {
            const double t = (D[a][b] + D[b][a]) * 0.5;
            if (t > 0.0 && t < 1e20) pairs.push_back({a, b, t});
        }

    auto build = [&](ceres::Problem& problem, std::vector<double>& v, double& s, SolveErrors& errors) {
        std::vector<int> sizes{dim, dim};
        if (do_sphering) sizes.push_back(1);
        for (const dist_pair& p : pairs) {
            interruption_point();  // half a million pairs take about a second to add
            std::vector<double*> blocks{v.data() + std::ptrdiff_t(p.i) * dim, v.data() + std::ptrdiff_t(p.j) * dim};
            if (do_sphering) blocks.push_back(&s);
            add_mds_block(problem, mds_pair_residual{dim, p.d, 2, do_sphering}, errors, 2, sizes, blocks);
        }
        if (pairs.empty()) add_mds_block(problem, mds_constant_residual{0.0}, errors, 1, {dim}, {v.data()});
        return !pairs.empty();
    };
    return mds_driver(dim, N, initial_guess, n_iterations, debug, seed, ntries, eps, draw, build,
                      do_sphering, what.c_str(), pair_solver_threads);
}

std::vector<Eigen::VectorXd> sparse_MDS(int dim, int N, const std::vector<dist_pair>& D,
                                        const std::vector<std::vector<double>>& initial_guess, int n_iterations,
                                        bool debug, int n_threads, int seed, int ntries, double eps) {
    const std::string what = "sparse_MDS";
    check_common(dim, N, initial_guess, what);
    // -1 marks the root of a later spanning tree; every other index must name a point.
    const auto names_point_or_root = [N](std::int32_t k) { return k == -1 || (k >= 0 && k < N); };
    for (const dist_pair& p : D) {
        if (!names_point_or_root(p.i) || !names_point_or_root(p.j))
            throw std::out_of_range(what + ": pair (" + std::to_string(p.i) + ", " + std::to_string(p.j) +
                                    ") names a point outside [0, N)");
    }
    if (D.empty()) throw std::invalid_argument(what + ": no distance pairs (the problem would have no residuals)");
    check_n_threads(n_threads);  // validated; the pair form solves on one thread (pair_solver_threads)
    if (ntries < 1) return {};
    // A root entry of a spanning forest (index -1) names no point, and a pair without a
    // usable distance holds residual 0: neither needs a block.
    const auto included = [](const dist_pair& p) { return p.i >= 0 && p.j >= 0 && p.d > 0.0 && p.d < 1e20; };
    const std::int64_t n_included = std::count_if(D.begin(), D.end(), included);
    check_pair_problem(dim, N, n_included, 1, 2 * dim, what,
                       std::to_string(D.size()) + " pairs over N = " + std::to_string(N) + " points in dim = " +
                           std::to_string(dim));

    double g = 0.0;
    for (const dist_pair& p : D) g = std::max(g, p.d);
    auto draw = [g](engine& eng) { return uniform01(eng) * g; };
    auto build = [&](ceres::Problem& problem, std::vector<double>& v, double&, SolveErrors& errors) {
        const std::vector<int> sizes{dim, dim};
        bool linked = false;
        for (const dist_pair& p : D) {
            if (!included(p)) continue;
            interruption_point();
            double* xi = v.data() + std::ptrdiff_t(p.i) * dim;
            if (p.i == p.j) {
                // |x_i - x_i| = 0: the pair's relative error is -1 wherever x_i lies.
                add_mds_block(problem, mds_constant_residual{-1.0}, errors, 1, {dim}, {xi});
            } else {
                add_mds_block(problem, mds_pair_residual{dim, p.d, 1, false}, errors, 1, sizes,
                              {xi, v.data() + std::ptrdiff_t(p.j) * dim});
                linked = true;
            }
        }
        if (n_included == 0) add_mds_block(problem, mds_constant_residual{0.0}, errors, 1, {dim}, {v.data()});
        return linked;
    };
    return mds_driver(dim, N, initial_guess, n_iterations, debug, seed, ntries, eps, draw, build, false,
                      what.c_str(), pair_solver_threads);
}

}  // namespace geovex
