/*
 * Searches for the ellipsoid with the best cross-validation error. Candidate ellipsoids are
 * generated, each is wrapped in a covariance model of one structure, and optimize_covariance works
 * on that list with an error function that scores models on one shared set of folds. The other
 * entry points end in the overload taking a CountRequest, which does the checks and the work. One
 * seed feeds the candidates, the folds and the error function.
 */
#include "fitting/ellipsoid_search.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "covariance/covariance.hpp"
#include "fitting/covariance_search.hpp"
#include "fitting/cv_error.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/grid.hpp"

namespace geovex {

std::tuple<Ellipsoid, double> optimize_ellipsoid_using_idw(
    const points& data_locs, const std::vector<double>& data, const Kernel& cov_kernel, double min_range,
    double max_range, double power_a, double max_distance, int max_nei_size, int min_partition_size,
    int max_partition_size, int n_partitions, double regularization_const, int n_centers, int n_rays, int n_scales,
    int n_iterations, int n_iterations_without_upgrade, double tol, int seed, int n_threads, bool debug) {
    return optimize_ellipsoid_using_idw(data_locs, data, cov_kernel, min_range, max_range, power_a, max_distance,
                                        max_nei_size, min_partition_size, max_partition_size, n_partitions,
                                        regularization_const, n_centers, n_rays, n_scales, n_iterations,
                                        n_iterations_without_upgrade, tol, seed, n_threads, debug,
                                        CountRequest{"optimize_ellipsoid_using_idw", "n_centers"});
}

std::tuple<Ellipsoid, double> optimize_ellipsoid_using_idw(
    const points& data_locs, const std::vector<double>& data, const Kernel& cov_kernel, double min_range,
    double max_range, double power_a, double max_distance, int max_nei_size, int min_partition_size,
    int max_partition_size, int n_partitions, double regularization_const, int n_centers, int n_rays, int n_scales,
    int n_iterations, int n_iterations_without_upgrade, double tol, int seed, int n_threads, bool debug,
    const CountRequest& request) {
    const std::string& what = request.caller;
    check_search_data(data_locs, data, what);
    require_finite(min_range, what + ": min_range");
    require_finite(max_range, what + ": max_range");
    check_idw_cv_settings(max_distance, power_a, what);
    require_finite(regularization_const, what + ": regularization_const");
    const int threads = check_n_threads(n_threads);
    // Runs before any candidate or fold is built, so settings refused here cost no further work.
    check_fold_count(data_locs, data, max_distance, max_nei_size, n_centers, request);
    const std::vector<Ellipsoid> ellipsoids =
        generate_ellipsoids(min_range, max_range, n_rays, n_scales, seed, tol, request.caller);
    if (ellipsoids.empty())
        throw std::invalid_argument(what +
                                    ": n_rays and n_scales give no candidate ellipsoid (both must be at least 1)");
    std::vector<std::vector<Covariance>> candidates;
    candidates.reserve(ellipsoids.size());
    // Each model is a list holding a single structure, which is why the result can be read from
    // best.front() at the end.
    for (const Ellipsoid& e : ellipsoids)
        candidates.push_back({Covariance(Covariance::Type::Spherical, 1.0, e, cov_kernel)});

    engine eng = make_engine(seed);
    // The first draw seeds the folds and the second the error function, so swapping the two
    // statements or drawing in between changes the results for a given seed. The folds are built
    // once, so that models are compared on the same split of the data.
    const Folds folds = create_folds(data_locs, data, max_distance, max_nei_size, n_centers,
                                     static_cast<int>(eng()), request);
    const int error_seed = static_cast<int>(eng());
    // Two more than the number of locations, capped at the largest int before the narrowing cast:
    // 100 locations give 102.
    const int max_size = static_cast<int>(std::min<std::size_t>(data_locs.size() + 2, 2147483647));
    // The captures refer to locals, so this function object must not outlive the call. Only the
    // model and n vary between evaluations; the fixed folds and error_seed keep the errors of
    // different models comparable.
    const covariance_error_function error_function = [&](const std::vector<Covariance>& model, int n) {
        return compute_covariance_error_idw(model, folds, max_distance, max_size, power_a, min_partition_size,
                                            max_partition_size, n_partitions, regularization_const, n, error_seed,
                                            request.caller);
    };
    auto [best, error] =
        optimize_covariance(candidates, error_function, n_iterations, n_iterations_without_upgrade, threads, debug);
    return {best.front().anisotropy, error};
}

std::tuple<Ellipsoid, double> optimize_ellipsoid(const points& data_locs, const std::vector<double>& data,
                                                 const Kernel& cov_kernel, double min_range, double max_range,
                                                 const ellipsoid_optimization_parameters& p) {
    const std::string what = "optimize_ellipsoid";
    check_search_data(data_locs, data, what);
    require_finite(min_range, what + ": min_range");
    require_finite(max_range, what + ": max_range");
    // Built only after check_search_data, because the diagonal has no meaning for empty or
    // non-finite locations.
    const BoundingBox box(data_locs);
    const double d = box.length().norm();
    // The ranges scale with the extent of the data: with a diagonal of 200, a min_range of 0.1
    // becomes 20. The fractions are checked above before scaling, so a refusal there concerns the
    // value the caller passed.
    return optimize_ellipsoid_using_idw(data_locs, data, cov_kernel, d * min_range, d * max_range, p.power_a, d,
                                        p.max_nei_size, p.min_partition_size, p.max_partitions_size,
                                        p.n_partitions, p.regularization_const, p.n_centers, p.n_rays, p.n_scales,
                                        p.n_iterations, p.n_iterations_without_upgrade, p.tol, p.seed,
                                        p.n_threads, p.debug, CountRequest{"optimize_ellipsoid", "n_centers"});
}

}  // namespace geovex
