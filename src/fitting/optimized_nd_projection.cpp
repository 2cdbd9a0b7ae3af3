/*
 * Fits a projection from din to dout dimensions, defined by centres, weights and one shared scale,
 * to paired source and target points by nonlinear least squares. The fit checks its input and
 * problem size, draws a random start from the seed inside the bounding boxes of the data, and lets
 * Ceres move three flat parameter blocks. At each evaluation the residual functor rebuilds a
 * projection object from those blocks and compares its output with the targets. The same unpacking
 * builds the returned object, so the result has exactly the form that was scored.
 */
#include "fitting/optimized_nd_projection.hpp"

#include <ceres/ceres.h>
#include <ceres/dynamic_numeric_diff_cost_function.h>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/solve_guard.hpp"

namespace geovex {

// Block order is centres, scale, weights, with each centre's values stored contiguously: for din =
// 3, centre 2 starts at offset 6 of blocks[0]. The solver setup in optimize has to register its
// blocks in this order.
Optimized_nd_projection<double> unpack_nd_projection_parameters(int n_centers, int din, int dout,
                                                                double const* const* blocks) {
    Optimized_nd_projection<double> p;
    p.centers.resize(n_centers);
    p.weights.resize(n_centers);
    p.scales.assign(n_centers, 0.0);
    for (int i = 0; i < n_centers; ++i) {
        p.centers[i] = Eigen::Map<const Eigen::VectorXd>(blocks[0] + static_cast<std::ptrdiff_t>(i) * din, din);
        p.weights[i] = Eigen::Map<const Eigen::VectorXd>(blocks[2] + static_cast<std::ptrdiff_t>(i) * dout, dout);
    }
    // Only entry 0 holds the fitted scale and the others stay 0. The guard keeps an empty
    // projection from writing into an empty vector.
    if (n_centers > 0) p.scales[0] = blocks[1][0];
    return p;
}

namespace {

// One residual per target component, stored point by point: with dout = 2, point 3 fills residuals
// 6 and 7. Points write disjoint ranges, so the parallel loop needs no locking.
struct Optimized_nd_projection_residual {
    std::vector<Eigen::VectorXd> source;
    std::vector<Eigen::VectorXd> target;
    std::int32_t n_centers;
    std::int32_t din;
    std::int32_t dout;
    std::int32_t n_threads;

    bool operator()(double const* const* parameters, double* residuals) const {
        const Optimized_nd_projection<double> p = unpack_nd_projection_parameters(n_centers, din, dout, parameters);
        // Small fits run serially: a parallel region would cost more than the solves.
        const double work = double(source.size()) * n_centers * n_centers * (din + 1);
        parallel_for(static_cast<std::int64_t>(source.size()), work < 20000.0 ? 1 : n_threads, [&](std::int64_t i) {
            const Eigen::VectorXd y = p.project(source[i]);
            for (int k = 0; k < dout; ++k) residuals[i * dout + k] = y[k] - target[i][k];
        });
        return true;
    }
};

// The residual and bounding box loops index components up to din or dout unchecked, so a shorter
// point must be refused here.
void check_sizes(const std::vector<Eigen::VectorXd>& pts, int dim, const char* what) {
    for (const auto& p : pts)
        if (p.size() != dim)
            throw std::invalid_argument(std::string("OptimizedNDProjection.optimize: a ") + what + " point has " +
                                        std::to_string(p.size()) + " components, expected " + std::to_string(dim));
}

}  // namespace

template <>
Optimized_nd_projection<double> Optimized_nd_projection<double>::optimize(const std::vector<vec>& source,
                                                                          const std::vector<vec>& target,
                                                                          int n_centers, int din, int dout,
                                                                          int n_threads, int n_iterations, bool debug,
                                                                          int seed) {
    const std::string what = "OptimizedNDProjection.optimize";
    if (source.size() != target.size())
        throw std::invalid_argument(what + ": source and target lists of different lengths");
    if (source.empty()) throw std::invalid_argument(what + ": no source points");
    if (n_centers < 1) throw std::invalid_argument(what + ": n_centers must be at least 1");
    if (din < 1 || dout < 1) throw std::invalid_argument(what + ": din and dout must be at least 1");
    check_sizes(source, din, "source");
    check_sizes(target, dout, "target");
    // Widened to 64 bits before multiplying, so the size check sees the true count. For din = 3,
    // dout = 2 and 10 centres this gives 5 * 10 + 1 = 51.
    const std::int64_t n_params = (std::int64_t(din) + dout) * n_centers + 1;
    const std::int64_t n_residuals = static_cast<std::int64_t>(source.size()) * dout;
    check_block_size(n_residuals, n_params, what,
                     std::to_string(source.size()) + " points with n_centers = " + std::to_string(n_centers) +
                         ", din = " + std::to_string(din) + " and dout = " + std::to_string(dout));
    // Every residual depends on every parameter, so the Jacobian is dense: 2000 residuals by 51
    // parameters take 816000 bytes.
    check_fits_in_memory(double(n_residuals) * double(n_params) * 8.0, what + " (Jacobian)");
    check_system_memory(1, static_cast<std::size_t>(n_centers), what);

    const int threads = check_n_threads(n_threads);
    Eigen::VectorXd lo_s = Eigen::VectorXd::Constant(din, 1e30), hi_s = Eigen::VectorXd::Constant(din, -1e30);
    Eigen::VectorXd lo_t = Eigen::VectorXd::Constant(dout, 1e30), hi_t = Eigen::VectorXd::Constant(dout, -1e30);
    for (const auto& p : source)
        for (int k = 0; k < din; ++k) {
            lo_s[k] = std::min(lo_s[k], p[k]);
            hi_s[k] = std::max(hi_s[k], p[k]);
        }
    for (const auto& p : target)
        for (int k = 0; k < dout; ++k) {
            lo_t[k] = std::min(lo_t[k], p[k]);
            hi_t[k] = std::max(hi_t[k], p[k]);
        }

    std::vector<double> centers(static_cast<std::size_t>(din) * n_centers), scale(1, 1.0),
        weights(static_cast<std::size_t>(dout) * n_centers);
    engine eng = make_engine(seed);
    for (int i = 0; i < n_centers; ++i) {
        for (int k = 0; k < din; ++k) centers[std::size_t(i) * din + k] = uniform01(eng) * (hi_s[k] - lo_s[k]) + lo_s[k];
        // There is one scale for all centres, so the last pass sets its starting value, between 1
        // and 2. Each draw also advances the engine, so moving or dropping it changes the start a
        // given seed produces.
        scale[0] = uniform01(eng) + 1.0;
        for (int k = 0; k < dout; ++k)
            weights[std::size_t(i) * dout + k] = uniform01(eng) * (hi_t[k] - lo_t[k]) + lo_t[k];
    }

    // Declared before the problem, so it outlives the cost function that the problem owns.
    SolveErrors errors;
    using Functor = Guarded<Optimized_nd_projection_residual>;
    // Central differences call the functor about twice per parameter for each Jacobian, so
    // evaluation cost grows with n_centers beyond the work of a single projection.
    auto* cost = new ceres::DynamicNumericDiffCostFunction<Functor, ceres::CENTRAL>(make_guarded(
        Optimized_nd_projection_residual{source, target, n_centers, din, dout, threads}, errors));
    // Every size was checked to fit in int.
    cost->AddParameterBlock(din * n_centers);
    cost->AddParameterBlock(1);
    cost->AddParameterBlock(dout * n_centers);
    cost->SetNumResiduals(static_cast<int>(n_residuals));
    ceres::Problem problem;
    problem.AddResidualBlock(cost, nullptr, std::vector<double*>{centers.data(), scale.data(), weights.data()});

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::ITERATIVE_SCHUR;
    options.max_num_iterations = n_iterations;
    options.num_threads = threads;
    options.minimizer_progress_to_stdout = debug;
    ceres::Solver::Summary summary;
    guarded_solve(options, problem, summary, errors, what);

    // The solver updated these vectors in place, so they now hold the final parameters.
    const double* blocks[3] = {centers.data(), scale.data(), weights.data()};
    return unpack_nd_projection_parameters(n_centers, din, dout, blocks);
}

}  // namespace geovex
