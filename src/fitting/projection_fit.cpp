/*
 * Fits a one-dimensional kernel projection from source to target by bounded least squares in
 * Ceres. Random partitions of the samples each become one residual block, and all blocks act on
 * the same vector of (centre, beta, weight) triples. Arguments and expected memory are checked
 * before the problem is built, and the spread of source gives the scale handed to each residual.
 * One seeded engine supplies first the starting centres and then the partitions, so changing the
 * order or number of draws changes the fit for a given seed.
 */
#include "fitting/projection_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "fitting/isomorphism.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {
const char* const kProjectionFit = "optimize_projection";
}

// A block has one residual more than it has samples: 100 samples with 5 centres give 101 residuals
// and 15 parameters. The sizes are computed in 64 bits and checked before they are narrowed to the
// int that Ceres takes.
ceres::CostFunction* make_projection_cost(ProjectionResidual residual, SolveErrors& errors, const std::string& what) {
    const std::int64_t n_parameters = 3 * static_cast<std::int64_t>(residual.n_centers);
    const std::int64_t n_residuals = static_cast<std::int64_t>(residual.source_sample.size()) + 1;
    check_block_size(n_residuals, n_parameters, what,
                     "a partition of " + std::to_string(n_residuals - 1) + " samples with n_centers = " +
                         std::to_string(residual.n_centers));
    // The 7 is the number of derivatives carried per evaluation pass: 15 parameters take three
    // passes to fill the Jacobian. It changes speed and memory, not the derivatives.
    auto* cost = new ceres::DynamicAutoDiffCostFunction<Guarded<ProjectionResidual>, 7>(
        make_guarded(std::move(residual), errors));
    cost->AddParameterBlock(static_cast<int>(n_parameters));
    cost->SetNumResiduals(static_cast<int>(n_residuals));
    return cost;
}

void check_projection_fit_size(std::size_t n, int n_centers, int n_partitions, int min_partition_size) {
    check_projection_fit_size(n, n_centers, n_partitions, min_partition_size, kProjectionFit);
}

// Estimates the smallest problem the arguments can lead to, so a hopeless request is refused
// before anything is allocated. Arguments outside the valid range return silently, because
// optimize_projection() refuses them with messages of its own.
void check_projection_fit_size(std::size_t n, int n_centers, int n_partitions, int min_partition_size,
                               const std::string& what) {
    if (n < 2 || n_centers < 1 || n_partitions < 1 || min_partition_size < 0) return;
    // Every partition holds at least this many samples (sizes are clamped to n - 1).
    const std::int64_t least = std::min<std::int64_t>(std::int64_t(min_partition_size) + 1, std::int64_t(n) - 1);
    const std::int64_t n_parameters = 3 * std::int64_t(n_centers);
    const std::string request = "n_partitions = " + std::to_string(n_partitions) +
                                " with n_centers = " + std::to_string(n_centers);
    check_block_size(least + 1, n_parameters, what, request);
    // With n = 100, min_partition_size = 10 and n_partitions = 1000, least is 11 and the total is
    // 1000 * 12 = 12000 residuals. This is a lower bound; the build checks the running total again
    // with the sizes actually drawn.
    check_problem_residuals(std::int64_t(n_partitions) * (least + 1), what, request);
    // Each partition keeps its samples and adds its rows to the dense Jacobian; an
    // evaluation holds the block as Jets and a Jet projection of the same size.
    const double per_partition = double(least) * 2.0 * sizeof(double) + kResidualBlockBytes +
                                 double(least + 1) * double(n_parameters) * sizeof(double);
    check_fits_in_memory(double(n_partitions) * per_partition +
                             double(n_parameters) * (sizeof(double) + 2.0 * sizeof(jet)),
                         what + ": " + request);
}

Projection<double> optimize_projection(const std::vector<double>& source, const std::vector<double>& target,
                                       Covariance::Type kernel_type, int n_centers, double min_weight,
                                       double max_weight, double min_beta, double max_beta, double min_center,
                                       double max_center, int n_partitions, int min_partition_size,
                                       int max_partition_size, double cauchy_loss, int n_iterations, int n_threads,
                                       int seed, bool debug) {
    return optimize_projection(source, target, kernel_type, n_centers, min_weight, max_weight, min_beta, max_beta,
                               min_center, max_center, n_partitions, min_partition_size, max_partition_size,
                               cauchy_loss, n_iterations, n_threads, seed, debug, kProjectionFit);
}

Projection<double> optimize_projection(const std::vector<double>& source, const std::vector<double>& target,
                                       Covariance::Type kernel_type, int n_centers, double min_weight,
                                       double max_weight, double min_beta, double max_beta, double min_center,
                                       double max_center, int n_partitions, int min_partition_size,
                                       int max_partition_size, double cauchy_loss, int n_iterations, int n_threads,
                                       int seed, bool debug, const std::string& what) {
    const auto require = [&](bool ok, const std::string& message) {
        if (!ok) throw std::invalid_argument(what + ": " + message);
    };
    const auto require_finite = [&](const std::vector<double>& v, std::size_t n, const char* name) {
        for (std::size_t i = 0; i < n; ++i)
            require(std::isfinite(v[i]), std::string(name) + " must hold finite values (index " + std::to_string(i) +
                                             " is " + std::to_string(v[i]) + ")");
    };
    // !(lo <= hi) also refuses NaN bounds.
    const auto require_bounds = [&](double lo, double hi, const char* lo_name, const char* hi_name) {
        require(lo <= hi, std::string(lo_name) + " must not exceed " + hi_name);
    };
    // Everything Ceres would abort on, or that would feed it NaN from the start, is
    // refused here, before the problem exists.
    require(n_centers >= 1, "n_centers must be at least 1");
    require(n_partitions >= 1, "n_partitions must be at least 1");
    require(!source.empty(), "source is empty");
    // A longer target is accepted, but its extra values are never read, as indices are drawn below
    // source.size().
    require(target.size() >= source.size(), "target is shorter than source");
    // Partition sizes are clamped to n - 1, so two values are the least that leave a partition one
    // sample.
    require(source.size() >= 2, "source must hold at least 2 values");
    require(min_partition_size >= 0, "min_partition_size must not be negative");
    // This keeps span at 1 or more below; a span of 0 would make the modulo undefined.
    require(max_partition_size >= min_partition_size, "max_partition_size must not be below min_partition_size");
    require_bounds(min_weight, max_weight, "min_weight", "max_weight");
    require_bounds(min_beta, max_beta, "min_beta", "max_beta");
    require_bounds(min_center, max_center, "min_center", "max_center");
    const std::size_t n = source.size();
    require_finite(source, n, "source");
    require_finite(target, n, "target");
    check_projection_fit_size(n, n_centers, n_partitions, min_partition_size, what);

    engine eng = make_engine(seed);
    const int threads = check_n_threads(n_threads);

    const double nd = static_cast<double>(n);
    double m = 0.0;
    for (double x : source) m += x / nd;
    double variance = 0.0;
    for (double x : source) variance += (x - m) * (x - m) / nd;
    const double sigma = std::sqrt(variance);
    // The second test refuses a spread so small that its reciprocal overflows to infinity. As an
    // example of the scale, source {0, 4} has mean 2, variance 4 and sigma 2, so scale is 0.5.
    require(sigma > 0.0 && std::isfinite(1.0 / sigma), "source values are all equal (no spread to scale by)");
    const double scale = 1.0 / sigma;

    // The problem, its parameters and its errors live together: a solve interrupted in
    // a long step, and the freeing of a million residual blocks, finish after the call.
    struct FitState : SolveState {
        std::vector<double> parameters;
    };
    const auto state = make_solve_state<FitState>();
    std::vector<double>& parameters = state->parameters;
    SolveErrors& errors = state->errors;
    ceres::Problem& problem = state->problem;
    // The vector gets its final size here because the problem keeps parameters.data(); a later
    // resize could leave Ceres with a dangling pointer.
    parameters.resize(3 * static_cast<std::size_t>(n_centers));
    for (std::size_t i = 0; i < std::size_t(n_centers); ++i) {
        // Centres start on samples drawn with replacement, so two of them may start at the same
        // place. Centre and weight use the same j and so start on a real source-target pair.
        const std::uint64_t j = static_cast<std::uint64_t>(eng()) % static_cast<std::uint64_t>(n);
        parameters[3 * i] = source[j];
        // Every beta starts halfway between its bounds, for instance at 5 for bounds 0 and 10.
        parameters[3 * i + 1] = (min_beta + max_beta) * 0.5;
        parameters[3 * i + 2] = target[j];
    }

    // The subtraction is done in 64 bits because adding 1 to a full int range would overflow int;
    // the largest span, 2^31, still fits the unsigned type.
    const std::uint32_t span = static_cast<std::uint32_t>(static_cast<std::int64_t>(max_partition_size) -
                                                          min_partition_size + 1);
    std::int64_t n_residuals = 0;
    const std::string request = "n_partitions = " + std::to_string(n_partitions);
    for (int p = 0; p < n_partitions; ++p) {
        // Each partition allocates: a long build must answer Ctrl-C.
        interruption_point();
        // Sizes run from min_partition_size + 1 to max_partition_size + 1. Limits 10 and 20 give
        // span 11 and sizes 11 to 21; with n = 15, a draw of 15 or more is then cut to 14.
        std::int64_t size = static_cast<std::int64_t>(min_partition_size) + 1 + (eng() % span);
        if (size >= static_cast<std::int64_t>(n)) size = static_cast<std::int64_t>(n) - 1;
        ProjectionResidual r{scale, {}, {}, n_centers, kernel_type};
        r.source_sample.reserve(static_cast<std::size_t>(size));
        r.target_sample.reserve(static_cast<std::size_t>(size));
        for (std::int64_t k = 0; k < size; ++k) {
            // One index serves both lists, which keeps the pairs together. Draws are with
            // replacement, so a partition can hold the same sample twice.
            const std::uint64_t j = static_cast<std::uint64_t>(eng()) % static_cast<std::uint64_t>(n);
            r.source_sample.push_back(source[j]);
            r.target_sample.push_back(target[j]);
        }
        n_residuals += size + 1;
        // The running total is checked before the block is added, so an oversized problem never
        // reaches Ceres.
        check_problem_residuals(n_residuals, what, request);
        ceres::CostFunction* cost = make_projection_cost(std::move(r), errors, what);
        // A null loss leaves the plain squared cost. Ceres applies a loss to the squared norm of a
        // whole block, so the Cauchy loss damps an ill-fitting partition as a unit and not its
        // single samples.
        ceres::LossFunction* loss = cauchy_loss > 0.0 ? new ceres::CauchyLoss(cauchy_loss) : nullptr;
        problem.AddResidualBlock(cost, loss, parameters.data());
    }

    // 3 * n_centers fits in int: the block was checked above.
    for (int i = 0; i < n_centers; ++i) {
        // Ceres accepts bounds only for a parameter block it already knows, so this loop must
        // follow the AddResidualBlock calls; n_partitions >= 1 ensures there was at least one.
        set_bounds_checked(problem, parameters.data(), 3 * i, min_center, max_center, what);
        set_bounds_checked(problem, parameters.data(), 3 * i + 1, min_beta, max_beta, what);
        set_bounds_checked(problem, parameters.data(), 3 * i + 2, min_weight, max_weight, what);
    }

    ceres::Solver::Options options;
    options.max_num_iterations = n_iterations;
    options.num_threads = threads;
    options.minimizer_progress_to_stdout = debug;
    // Every residual block depends on the one shared parameter block, so the Jacobian has no block
    // sparsity that a sparse solver could use.
    options.linear_solver_type = ceres::DENSE_QR;
    ceres::Solver::Summary summary;
    guarded_solve(options, state, summary, what);
    if (debug) std::cout << summary.FullReport() << "\n";

    // The constructor copies the triples out of state, so the returned projection does not depend
    // on the problem's lifetime.
    return Projection<double>(n_centers, parameters.data(), create_cov_kernel<double>(kernel_type));
}

}  // namespace geovex
