#include "fitting/varmap_fit.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include "covariance/cov_functions.hpp"
#include "estimation/memory_limit.hpp"
#include "fitting/cost_functions.hpp"
#include "fitting/fit_common.hpp"
#include "module/solve_guard.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {
const char* const what = "extract_covariance_from_varmap";
}

std::vector<Covariance> extract_covariance_from_varmap(
    const points& lags, std::vector<double> variogram, std::vector<double> weight, int n_structures,
    const Covariance::Type& cov_type, double min_r1, double min_r2, double min_r3, double max_r1, double max_r2,
    double max_r3, double total_sill, int n_iterations, double b, double cauchy_loss, double regularization_const,
    double threshold, int seed, int n_threads, bool debug) {
    (void)seed;
    const std::size_t L = lags.size();
    if (variogram.size() != L || weight.size() != L)
        throw std::invalid_argument(std::string(what) + ": lags, variogram and weight must have one length (" +
                                    std::to_string(L) + ", " + std::to_string(variogram.size()) + ", " +
                                    std::to_string(weight.size()) + ")");
    if (n_structures < 1)
        throw std::invalid_argument(std::string(what) + ": n_structures must be at least 1 (got " +
                                    std::to_string(n_structures) + ")");
    const double min_r[3] = {min_r1, min_r2, min_r3};
    const double max_r[3] = {max_r1, max_r2, max_r3};
    for (int k = 0; k < 3; ++k) check_bound_order(min_r[k], max_r[k], "r" + std::to_string(k + 1), what);
    const int threads = check_n_threads(n_threads);
    const int n = n_structures;

    // Lag weights: nearer lags count more. Lags above the threshold are dropped but
    // keep their share in the normalising sum.
    const double R = std::sqrt(max_r1 * max_r1 + max_r2 * max_r2 + max_r3 * max_r3);
    double sum = 0.0;
    for (std::size_t i = 0; i < L; ++i) {
        const double f = std::pow(1.0 / (lags[i].norm() / (R / 3.0) + 1e-4), b);
        weight[i] *= f;
        sum += weight[i];
        if (variogram[i] > total_sill * threshold) weight[i] = 0.0;
    }
    std::int64_t usable = 0;
    for (std::size_t i = 0; i < L; ++i) {
        variogram[i] /= total_sill;
        weight[i] /= sum;
        if (weight[i] >= 1e-30) ++usable;
    }
    // The parameters enter the problem only through the lag blocks: bounds on a block
    // the problem does not hold would end the process inside the solver.
    if (usable == 0)
        throw std::invalid_argument(std::string(what) +
                                    ": no lag keeps a usable weight (all are cut by the threshold or weigh nothing)");

    // One block holds every structure: its size grows with n_structures and is checked
    // before anything is allocated, with what the solve holds at least: the block, the
    // dense Jacobian of every lag on it, the block as Jets for one evaluation, and the
    // Jet models one thread caches (a copy of the block and a matrix and weight per
    // structure each; every derivative pass of 7 parameters brings a new one).
    const std::int64_t block = 7 * std::int64_t(n) + 1;
    const std::string request = "n_structures = " + std::to_string(n);
    const std::int64_t regularization_rows = regularization_const > 0.0 ? 4 * std::int64_t(n) : 0;
    check_block_size(1, block, what, request);
    if (regularization_rows > 0) check_block_size(regularization_rows, block, what, request);
    check_problem_residuals(usable + regularization_rows, what, request);
    const double rows = double(usable + regularization_rows);
    const double cached_models =
        std::min(double(detail::VarfitModelCache<jet>::kEntries), std::ceil(double(block) / 7.0));
    check_fits_in_memory(double(block) * ((rows + 1.0) * sizeof(double) + sizeof(jet)) +
                             cached_models * (double(block) + 10.0 * double(n)) * sizeof(jet),
                         std::string(what) + ": " + request + " fitted to " + std::to_string(usable) + " lags");

    // Owned together: millions of lags are freed, and a long step ends, after the call.
    struct FitState : SolveState {
        std::vector<double> params;
    };
    const auto state = make_solve_state<FitState>();
    std::vector<double>& params = state->params;
    params.assign(static_cast<std::size_t>(block), 0.0);
    for (std::size_t s = 0; s < std::size_t(n); ++s) {
        double* q = params.data() + 7 * s;
        q[0] = 1.0 / n;
        for (int k = 0; k < 3; ++k) q[k + 1] = (min_r[k] + max_r[k]) / 2.0;
    }
    double* x = params.data();

    SolveErrors& errors = state->errors;
    ceres::Problem& problem = state->problem;
    for (std::size_t i = 0; i < L; ++i) {
        if (!(weight[i] >= 1e-30)) continue;
        // Each lag allocates its block: a map of millions of lags must answer Ctrl-C.
        interruption_point();
        VarfitOptimization f{static_cast<std::int32_t>(cov_type), n, {lags[i][0], lags[i][1], lags[i][2]},
                             variogram[i], static_cast<double>(L) * weight[i]};
        auto* cost = new ceres::DynamicAutoDiffCostFunction<Guarded<VarfitOptimization>, 7>(make_guarded(f, errors));
        cost->AddParameterBlock(static_cast<int>(block));
        cost->SetNumResiduals(1);
        ceres::LossFunction* loss = cauchy_loss >= 1e-10 ? new ceres::CauchyLoss(cauchy_loss) : nullptr;
        problem.AddResidualBlock(cost, loss, x);
    }
    for (int s = 0; s < n; ++s) {
        set_bounds_checked(problem, x, 7 * s, 1e-4, 1.0, what);
        for (int k = 0; k < 3; ++k) set_bounds_checked(problem, x, 7 * s + k + 1, min_r[k], max_r[k], what);
    }
    set_bounds_checked(problem, x, 7 * n, 1e-4, 1.0, what);

    if (regularization_const > 0.0) {
        auto* cost = new ceres::DynamicAutoDiffCostFunction<Guarded<Regularization>, 7>(make_guarded(
            Regularization{cov_type, max_r1, max_r2, max_r3, regularization_const / n, n}, errors));
        cost->AddParameterBlock(static_cast<int>(block));
        cost->SetNumResiduals(static_cast<int>(regularization_rows));
        problem.AddResidualBlock(cost, nullptr, x);
    }

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = n_iterations;
    options.num_threads = threads;
    options.minimizer_progress_to_stdout = debug;
    ceres::Solver::Summary summary;
    guarded_solve(options, state, summary, what);
    if (debug) std::cerr << summary.FullReport() << "\n";

    double W = params[7 * n];
    for (int s = 0; s < n; ++s) W += params[7 * s];
    std::vector<Covariance> result;
    result.reserve(static_cast<std::size_t>(n) + 1);
    for (int s = 0; s < n; ++s) {
        const double* q = params.data() + 7 * s;
        const matrix3 A = create_anisotropy_matrix<double>(q[1], q[2], q[3], q[4], q[5], q[6]);
        result.emplace_back(cov_type, total_sill * q[0] / W, Ellipsoid(sort_matrix3d(A, true)),
                            kernel_from_type(cov_type));
    }
    const double nugget = total_sill * params[7 * n] / W;
    if (nugget > 0.0) result.push_back(Covariance::nugget(nugget));
    return result;
}

}  // namespace geovex
