#include "fitting/mds.hpp"

#include <ceres/ceres.h>
#include <ceres/dynamic_numeric_diff_cost_function.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// Symmetrised distances are read once per evaluation, so they are kept flat.
struct dense_mds_residual {
    std::int32_t dim;
    std::int32_t N;
    std::vector<double> T;  // T[a * N + b] = (D[a][b] + D[b][a]) * 0.5
    std::int32_t n_threads;
    bool optimize_mean;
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
        std::vector<double> sumsq, count;
        if (optimize_mean) {
            sumsq.assign(n, 0.0);
            count.assign(n, 0.0);
        }
        parallel_for(N, threads_for(0.5 * double(N) * N * dim, n_threads), [&](std::int64_t a) {
            Eigen::Map<const Eigen::VectorXd> xa(v + a * dim, dim);
            for (std::int64_t b = a; b < N; ++b) {
                const double t = T[a * N + b];
                const bool included = a != b && t > 0.0 && t < 1e20;
                if (included) {
                    Eigen::Map<const Eigen::VectorXd> xb(v + b * dim, dim);
                    const double rel = ((xa - xb).norm() - t) / t;
                    if (optimize_mean) {
                        sumsq[a] += rel * rel;
                        count[a] += 1.0;
                    } else {
                        residuals[a * N + b] = rel;
                        residuals[b * N + a] = rel;
                    }
                } else if (!optimize_mean) {
                    residuals[a * N + b] = 0.0;
                    residuals[b * N + a] = 0.0;
                }
            }
        });
        if (optimize_mean) {
            double s = 0.0, c = 0.0;
            for (std::size_t a = 0; a < n; ++a) {
                s += sumsq[a];
                c += count[a];
            }
            residuals[0] = s / c;
        }
        return true;
    }
};

struct sparse_mds_residual {
    std::int32_t dim;
    std::int32_t N;
    std::vector<dist_pair> pairs;
    std::int32_t n_threads;

    bool operator()(double const* const* parameters, double* residuals) const {
        const double* v = parameters[0];
        parallel_for(static_cast<std::int64_t>(pairs.size()), threads_for(double(pairs.size()) * dim, n_threads),
                     [&](std::int64_t k) {
            const dist_pair& p = pairs[k];
            // A root entry of a spanning forest (index -1) names no point.
            if (p.i < 0 || p.j < 0 || !(p.d > 0.0 && p.d < 1e20)) {
                residuals[k] = 0.0;
                return;
            }
            Eigen::Map<const Eigen::VectorXd> xi(v + std::ptrdiff_t(p.i) * dim, dim);
            Eigen::Map<const Eigen::VectorXd> xj(v + std::ptrdiff_t(p.j) * dim, dim);
            residuals[k] = ((xi - xj).norm() - p.d) / p.d;
        });
        return true;
    }
};

// One try's problem: the coordinate block (and the sphere scale when used) is
// filled by the caller; the returned cost function is owned by the problem.
using build_problem = std::function<void(ceres::Problem&, std::vector<double>&, double&, SolveErrors&)>;
using start_point = std::function<double(engine&)>;

std::vector<Eigen::VectorXd> mds_driver(int dim, int N, const std::vector<std::vector<double>>& initial_guess,
                                        int n_iterations, bool debug, int threads, int seed, int ntries, double eps,
                                        const start_point& draw, const build_problem& build, bool do_sphering,
                                        const char* what) {
    engine main_engine = make_engine(seed);
    std::vector<Eigen::VectorXd> best;
    if (ntries < 1) return best;
    double best_cost = 1e20;
    const std::size_t n = static_cast<std::size_t>(N);
    const bool use_guess = initial_guess.size() == n;
    for (int attempt = 0; attempt < ntries; ++attempt) {
        interruption_point();
        engine eng = make_engine(main_engine());
        std::vector<double> v(n * dim);
        for (std::size_t p = 0; p < n; ++p)
            for (int k = 0; k < dim; ++k) v[p * dim + k] = use_guess ? initial_guess[p][k] : draw(eng);
        double s = 1.0;

        ceres::Problem problem;
        SolveErrors errors;
        build(problem, v, s, errors);
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::ITERATIVE_SCHUR;
        options.max_num_iterations = n_iterations;
        options.num_threads = threads;
        options.minimizer_progress_to_stdout = debug;
        ceres::Solver::Summary summary;
        guarded_solve(options, problem, summary, errors, what);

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
    const std::int64_t n_residuals = optimize_mean ? 1 : std::int64_t(N) * N;
    const std::int64_t n_parameters = std::int64_t(N) * dim + (do_sphering ? 1 : 0);
    const std::string request = "N = " + std::to_string(N) + " points in dim = " + std::to_string(dim);
    check_block_size(n_residuals, n_parameters, what, request);
    check_fits_in_memory(double(n_residuals) * double(n_parameters) * 8.0, what + " (Jacobian)");

    double u = 0.0;
    for (const auto& row : D)
        for (double x : row) u = std::max(u, x);

    dense_mds_residual functor{dim, N, std::vector<double>(std::size_t(N) * N), threads, optimize_mean,
                               do_sphering, sphering_weight};
    for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b) functor.T[std::size_t(a) * N + b] = (D[a][b] + D[b][a]) * 0.5;

    auto draw = [u](engine& eng) { return uniform01(eng) * 2.0 * u - u; };
    auto build = [&](ceres::Problem& problem, std::vector<double>& v, double& s, SolveErrors& errors) {
        using Functor = Guarded<dense_mds_residual>;
        auto* cost = new ceres::DynamicNumericDiffCostFunction<Functor, ceres::CENTRAL>(make_guarded(functor, errors));
        // Both sizes were checked to fit in int.
        cost->AddParameterBlock(N * dim);
        std::vector<double*> blocks{v.data()};
        if (do_sphering) {
            cost->AddParameterBlock(1);
            blocks.push_back(&s);
        }
        cost->SetNumResiduals(static_cast<int>(n_residuals));
        problem.AddResidualBlock(cost, nullptr, blocks);
    };
    return mds_driver(dim, N, initial_guess, n_iterations, debug, threads, seed, ntries, eps, draw, build,
                      do_sphering, what.c_str());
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
    const int threads = check_n_threads(n_threads);
    if (ntries < 1) return {};
    check_block_size(static_cast<std::int64_t>(D.size()), std::int64_t(N) * dim, what,
                     std::to_string(D.size()) + " pairs over N = " + std::to_string(N) + " points in dim = " +
                         std::to_string(dim));
    check_fits_in_memory(double(D.size()) * (double(N) * dim) * 8.0, what + " (Jacobian)");

    double g = 0.0;
    for (const dist_pair& p : D) g = std::max(g, p.d);
    const sparse_mds_residual functor{dim, N, D, threads};
    auto draw = [g](engine& eng) { return uniform01(eng) * g; };
    auto build = [&](ceres::Problem& problem, std::vector<double>& v, double&, SolveErrors& errors) {
        using Functor = Guarded<sparse_mds_residual>;
        auto* cost = new ceres::DynamicNumericDiffCostFunction<Functor, ceres::CENTRAL>(make_guarded(functor, errors));
        cost->AddParameterBlock(N * dim);
        cost->SetNumResiduals(static_cast<int>(D.size()));
        problem.AddResidualBlock(cost, nullptr, std::vector<double*>{v.data()});
    };
    return mds_driver(dim, N, initial_guess, n_iterations, debug, threads, seed, ntries, eps, draw, build, false,
                      what.c_str());
}

}  // namespace geovex
