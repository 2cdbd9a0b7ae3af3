/*
 * Fits one ellipsoid to folds of data by a bounded Ceres least-squares solve over seven
 * parameters. Values are first standardised over all folds together; each fold is then cut at
 * random many times into training and held-out points, and each cut that holds points out becomes
 * one residual block. All blocks, and an optional regularisation block, act on the same parameter
 * vector, which lives in a shared state with the problem. Input and memory checks come before the
 * build, the bounds after it, and the ellipsoid is built from the solved parameters.
 */
#include "fitting/kfold_fit.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "covariance/cov_functions.hpp"
#include "estimation/memory_limit.hpp"
#include "fitting/cost_functions.hpp"
#include "fitting/fit_common.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "module/solve_guard.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

void check_folds(const Folds& folds, int min_partition_size, int max_partition_size, const std::string& what) {
    if (folds.empty()) throw std::invalid_argument(std::string(what) + ": the fold list is empty");
    for (std::size_t f = 0; f < folds.size(); ++f) {
        const points& locs = std::get<0>(folds[f]);
        const std::vector<double>& values = std::get<1>(folds[f]);
        if (locs.size() != values.size())
            throw std::invalid_argument(std::string(what) + ": fold " + std::to_string(f) + " has " +
                                        std::to_string(locs.size()) + " locations but " +
                                        std::to_string(values.size()) + " values");
        // Two points is also what the size rule of the fit relies on: it computes n - 2 in
        // unsigned arithmetic, which would wrap around for a smaller fold.
        if (locs.size() < 2)
            throw std::invalid_argument(std::string(what) + ": fold " + std::to_string(f) + " has " +
                                        std::to_string(locs.size()) + " point(s); every fold needs at least two");
    }
    // The training-set size is drawn modulo (max - min): equal sizes would divide by
    // zero and a reversed pair would wrap around.
    if (min_partition_size >= max_partition_size)
        throw std::invalid_argument(std::string(what) + ": min_partition_size (" + std::to_string(min_partition_size) +
                                    ") must be below max_partition_size (" + std::to_string(max_partition_size) +
                                    ")");
}

// Refuses cuts that could not fit in memory, before any is built. Every built cut
// keeps a copy of its fold's points and values and adds at least two rows of 7 to
// the dense Jacobian. A cut drawn to train on the whole fold builds nothing: where
// the fold size can be drawn that is about one cut in `spread`, and only half of
// the expected rest is counted.
void check_cuts_fit_in_memory(const Folds& folds, int min_partition_size, std::uint32_t spread, int n_partitions,
                              const std::string& what) {
    double bytes = 0.0;
    for (const auto& fold : folds) {
        const std::size_t n = std::get<0>(fold).size();
        // True when a draw can equal the fold size. With sizes from 5 up to but not including 15,
        // spread is 10: a fold of 8 gives 3 < 10, so it can. A fold of 3 wraps around to a huge
        // number and fails the test. The first comparison keeps the narrowing cast exact.
        const bool can_skip =
            n <= 0xFFFFFFFFu && static_cast<std::uint32_t>(static_cast<std::uint32_t>(n) -
                                                           static_cast<std::uint32_t>(min_partition_size)) < spread;
        // With 100 partitions and a spread of 10, a fold that can be skipped counts as 100 * 9 /
        // 20 = 45 cuts. With a spread of 1 each draw equals the fold size, and the count is zero.
        const double cuts = can_skip ? double(n_partitions) * double(spread - 1) / (2.0 * double(spread))
                                     : double(n_partitions);
        // The sum is kept in double, so huge requests are compared with the limit instead of
        // overflowing an integer.
        bytes += cuts * (double(n) * (sizeof(point) + sizeof(double)) + kResidualBlockBytes +
                         2.0 * 7.0 * sizeof(double));
    }
    check_fits_in_memory(bytes, std::string(what) + ": n_partitions = " + std::to_string(n_partitions) +
                                    " cuts per fold, " + std::to_string(folds.size()) +
                                    (folds.size() == 1 ? " fold" : " folds"));
}

}  // namespace

Ellipsoid optimize_ellipsoid_using_kfold(const Folds& folds, const Covariance::Type& cov_type, double r1_max,
                                         double r2_max, double r3_max, double regularization_const,
                                         double cauchy_loss, int min_partition_size, int max_partition_size,
                                         int n_partitions, int n_iterations, int seed, int n_threads, bool debug,
                                         double* final_cost) {
    return optimize_ellipsoid_using_kfold(folds, cov_type, r1_max, r2_max, r3_max, regularization_const, cauchy_loss,
                                          min_partition_size, max_partition_size, n_partitions, n_iterations, seed,
                                          n_threads, debug, final_cost, "optimize_ellipsoid_using_kfold");
}

Ellipsoid optimize_ellipsoid_using_kfold(const Folds& folds, const Covariance::Type& cov_type, double r1_max,
                                         double r2_max, double r3_max, double regularization_const,
                                         double cauchy_loss, int min_partition_size, int max_partition_size,
                                         int n_partitions, int n_iterations, int seed, int n_threads, bool debug,
                                         double* final_cost, const std::string& what) {
    check_folds(folds, min_partition_size, max_partition_size, what);
    const double r_max[3] = {r1_max, r2_max, r3_max};
    for (int k = 0; k < 3; ++k) {
        check_bound_order(0.001 * r_max[k], r_max[k], "r" + std::to_string(k + 1), what);
        // A range of 0 or infinity makes no ellipsoid (the bounds 0 to 0 return the start
        // of range 0, an infinite bound an infinite start).
        require_positive(r_max[k], std::string(what) + ": r" + std::to_string(k + 1) + "_max");
    }
    const int threads = check_n_threads(n_threads);

    // Standardise over all folds together (population deviation).
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& fold : folds)
        for (double v : std::get<1>(fold)) {
            sum += v;
            ++count;
        }
    // The count can't be zero, as check_folds has refused an empty list and folds of fewer than
    // two points.
    const double mean = sum / static_cast<double>(count);
    double ss = 0.0;
    for (const auto& fold : folds)
        for (double v : std::get<1>(fold)) ss += (v - mean) * (v - mean);
    // Values 2 and 4 give a mean of 3 and a deviation of 1, so they enter the cuts as -1 and 1.
    // One scale for all folds keeps their residuals comparable.
    const double sd = std::sqrt(ss / static_cast<double>(count));

    // max > min was checked; the unsigned difference is exact where the int one could overflow.
    const std::uint32_t spread =
        static_cast<std::uint32_t>(max_partition_size) - static_cast<std::uint32_t>(min_partition_size);
    check_cuts_fit_in_memory(folds, min_partition_size, spread, n_partitions, what);

    // Owned together: millions of cuts are freed, and a long step ends, after the call.
    struct FitState : SolveState {
        // The problem holds a raw pointer to this vector's elements, so it must live as long as
        // the problem and must not be resized once that pointer is taken.
        std::vector<double> params;
    };
    const auto state = make_solve_state<FitState>();
    std::vector<double>& params = state->params;
    // The ranges start halfway to their maxima, which lies inside the bounds set later. The last
    // three entries start at zero and stay unbounded.
    params = {1.0, r1_max / 2.0, r2_max / 2.0, r3_max / 2.0, 0.0, 0.0, 0.0};
    double* x = params.data();
    SolveErrors& errors = state->errors;
    ceres::Problem& problem = state->problem;
    // One engine serves all folds and cuts in turn, so each draw depends on those before it.
    // Adding, dropping or reordering a draw changes the later cuts for a given seed.
    engine eng = make_engine(seed);
    std::int64_t n_residuals_total = 0;
    const std::string request = "n_partitions = " + std::to_string(n_partitions);
    for (const auto& fold : folds) {
        const points& locs = std::get<0>(fold);
        const std::vector<double>& values = std::get<1>(fold);
        const std::size_t n = locs.size();
        std::vector<std::size_t> order(n);
        const std::string fold_request = "a fold of " + std::to_string(n) + " points";
        for (int c = 0; c < n_partitions; ++c) {
            // Each cut shuffles its fold and may allocate: a long build must answer Ctrl-C.
            interruption_point();
            // A minimum of 5 and a maximum of 15 give training sizes 5 to 14; the maximum itself
            // is not drawn.
            std::uint32_t size = static_cast<std::uint32_t>(min_partition_size) + eng() % spread;
            // For a fold of 8, a draw of 12 becomes 6 and leaves two points held out. A draw of
            // exactly 8 isn't reduced and is skipped below.
            if (size > n) size = static_cast<std::uint32_t>(n - 2);
            std::iota(order.begin(), order.end(), std::size_t(0));
            // The shuffle comes before the skip, so a skipped cut still advances the engine.
            shuffle(order, eng);
            // A cut that trains on the whole fold holds nothing out: no residual.
            if (size >= n) continue;
            KfoldOptimization f{cov_type, {}, {}, {}, {}};
            f.training_values.reserve(size);
            f.training_locations.reserve(size);
            f.target_values.reserve(n - size);
            f.target_locations.reserve(n - size);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = order[i];
                const double z = (values[k] - mean) / sd;
                // The first entries of the shuffled order train and the rest are held out, so no
                // point is on both sides of a cut.
                if (i < size) {
                    f.training_values.push_back(z);
                    f.training_locations.push_back(locs[k]);
                } else {
                    f.target_values.push_back(z);
                    f.target_locations.push_back(locs[k]);
                }
            }
            // One residual for each held-out point and one more: a fold of 10 with 7 in training
            // declares 4. The functor must write as many as are declared.
            const std::int64_t n_residuals = static_cast<std::int64_t>(n - size) + 1;
            check_block_size(n_residuals, 7, what, fold_request);
            n_residuals_total += n_residuals;
            check_problem_residuals(n_residuals_total, what, request);
            // The residual count varies from cut to cut, hence the dynamic cost function. The 7 is
            // its stride: the derivatives for all seven parameters come from a single pass.
            auto* cost = new ceres::DynamicAutoDiffCostFunction<Guarded<KfoldOptimization>, 7>(
                make_guarded(std::move(f), errors));
            cost->AddParameterBlock(7);
            cost->SetNumResiduals(static_cast<int>(n_residuals));
            // Without a loss object Ceres uses the plain squared residual, so a cauchy_loss of
            // zero turns the robust weighting off.
            ceres::LossFunction* loss = cauchy_loss >= 1e-10 ? new ceres::CauchyLoss(cauchy_loss) : nullptr;
            problem.AddResidualBlock(cost, loss, x);
        }
    }
    // Added once for the whole problem, not per cut, so its pull weakens as cuts are added unless
    // the caller scales the constant.
    if (regularization_const > 0.0) {
        auto* cost = new ceres::DynamicAutoDiffCostFunction<Guarded<Regularization>, 7>(make_guarded(
            Regularization{cov_type, r1_max, r2_max, r3_max, regularization_const, 1}, errors));
        cost->AddParameterBlock(7);
        cost->SetNumResiduals(4);
        problem.AddResidualBlock(cost, nullptr, x);
    }
    // A positive regularization_const has already added a block, so this refusal is reached only
    // without one, when each cut drew its whole fold.
    if (problem.NumResidualBlocks() == 0)
        throw std::invalid_argument(std::string(what) + ": no cut holds out any point (n_partitions = " +
                                    std::to_string(n_partitions) + "), so there is nothing to fit");

    // Ceres accepts bounds only for a parameter block it already knows, and adding the residual
    // blocks is what registers x. The bounds must therefore follow the build.
    set_bounds_checked(problem, x, 0, 1e-4, 1.0001, what);
    // A maximum of 100 keeps the range between 0.1 and 100, so it can't collapse to zero.
    for (int k = 0; k < 3; ++k) set_bounds_checked(problem, x, k + 1, 0.001 * r_max[k], r_max[k], what);

    ceres::Solver::Options options;
    // All blocks share one block of seven parameters, so the Jacobian is tall, narrow and dense.
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = n_iterations;
    options.num_threads = check_n_threads(threads);
    options.minimizer_progress_to_stdout = debug;
    ceres::Solver::Summary summary;
    guarded_solve(options, state, summary, what);
    if (debug) std::cerr << summary.FullReport() << "\n";

    if (final_cost) *final_cost = summary.final_cost;
    // The solver writes its result into params in place. The first parameter takes part in the fit
    // but not in the ellipsoid.
    const matrix3 A = create_anisotropy_matrix<double>(params[1], params[2], params[3], params[4], params[5],
                                                       params[6]);
    return Ellipsoid(sort_matrix3d(A, true));
}

}  // namespace geovex
