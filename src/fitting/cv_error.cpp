/*
 * Scores a covariance model by how well inverse-distance weighting with it predicts the data of
 * each fold, then raises the score for large radii. The ellipsoid version and the function object
 * both end in the compute_covariance_error_idw overload that takes a caller name. That overload
 * checks the settings, runs the folds in parallel with one inner thread each, and combines their
 * sums in a serial loop. Calls share no mutable state: each has its own sum arrays, and the
 * function object only reads its copy of the folds.
 */
#include "fitting/cv_error.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "module/arg_checks.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// Adds ln(1 + r^2) for three axes of every structure, whatever its type. Radii of 100, 50 and 10
// give about 9.21 + 7.82 + 4.62 = 21.65. The logarithm makes the penalty grow slowly, and no term
// is negative.
double range_penalty(const std::vector<Covariance>& cov) {
    double penalty = 0.0;
    for (const Covariance& c : cov) {
        const matrix3& F = c.anisotropy.matrix();
        for (int i = 0; i < 3; ++i) {
            // Each row of the matrix is an axis direction divided by its radius, so the inverse of
            // its length gives the radius back: a row (0.01, 0, 0) means 100.
            const double r = 1.0 / F.row(i).norm();
            penalty += std::log1p(r * r);
        }
    }
    return penalty;
}

}  // namespace

double compute_covariance_error_idw(const std::vector<Covariance>& cov, const Folds& folds, double max_distance,
                                    int max_size, double power_a, int min_partition_size, int max_partition_size,
                                    int n_partitions, double regularization_const, int n_threads, int seed) {
    return compute_covariance_error_idw(cov, folds, max_distance, max_size, power_a, min_partition_size,
                                        max_partition_size, n_partitions, regularization_const, n_threads, seed,
                                        "compute_covariance_error_idw");
}

double compute_covariance_error_idw(const std::vector<Covariance>& cov, const Folds& folds, double max_distance,
                                    int max_size, double power_a, int min_partition_size, int max_partition_size,
                                    int n_partitions, double regularization_const, int n_threads, int seed,
                                    const std::string& caller) {
    check_idw_cv_settings(max_distance, power_a, caller);
    // The penalty's weight multiplies the error: one that is not finite makes it NaN.
    require_finite(regularization_const, caller + ": regularization_const");
    // Carries the caller and the argument name into the cross-validation, which receives
    // n_partitions.
    const CountRequest request{caller, "n_partitions"};
    // Per-fold sums, added in fold order afterwards: the result is then the same for
    // every thread count, not merely equal up to rounding.
    const std::size_t n_folds = folds.size();
    // Each iteration writes only the slot of its own fold, so the workers need no lock.
    std::vector<double> sums(n_folds, 0.0), counts(n_folds, 0.0);
    // One fold per thread at most: a thread without a fold would only be woken up.
    const int threads = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(check_n_threads(n_threads)), std::max<std::size_t>(n_folds, 1)));
    // With 8 threads asked for and 5 folds, 5 are used. With no folds the count stays at 1 and the
    // body never runs.
    parallel_for(static_cast<std::int64_t>(n_folds), threads, [&](std::int64_t f) {
        const auto& [locs, values] = folds[static_cast<std::size_t>(f)];
        // The inner thread count is 1 because the threads are already spent on the folds. Every
        // fold gets the same seed.
        const auto errors = kfold_cross_validation_using_idw(locs, values, cov, max_distance, max_size, power_a,
                                                             min_partition_size, max_partition_size,
                                                             n_partitions, 1, seed, request);
        double s = 0.0, c = 0.0;
        // An estimate that is not finite is left out of both the sum and the count: errors 0.5,
        // NaN and -1.5 give s = 2 and c = 2.
        for (const auto& row : errors)
            for (double e : row)
                if (std::isfinite(e)) {
                    s += std::abs(e);
                    c += 1.0;
                }
        sums[static_cast<std::size_t>(f)] = s;
        counts[static_cast<std::size_t>(f)] = c;
    });
    // The errors are pooled, so a fold weighs by its number of finite estimates: sums 2 and 9 over
    // counts 2 and 3 give 11 / 5 = 2.2, not the 2 that averaging the fold means would give.
    double total = 0.0, n = 0.0;
    for (std::size_t f = 0; f < n_folds; ++f) {
        total += sums[f];
        n += counts[f];
    }
    // Without the test, an empty count would divide 0 by 0 and return NaN.
    const double mean = n > 0.0 ? total / n : 0.0;
    // The penalty scales the error instead of adding to it, so it keeps its relative effect
    // whatever the data's units. A mean of 2, a constant of 0.01 and a penalty of 21.65 give about
    // 2.43.
    return mean * (1.0 + regularization_const * range_penalty(cov));
}

double compute_ellipsoid_error_idw(const Ellipsoid& ellipsoid, const Kernel& cov_kernel, const Folds& folds,
                                   double max_distance, int max_size, double power_a, int min_partition_size,
                                   int max_partition_size, int n_partitions, double regularization_const,
                                   int n_threads, int seed) {
    // A one-structure list lets the ellipsoid use the same scoring, with three penalty terms.
    const std::vector<Covariance> cov{Covariance(Covariance::Type::Spherical, 1.0, ellipsoid, cov_kernel)};
    return compute_covariance_error_idw(cov, folds, max_distance, max_size, power_a, min_partition_size,
                                        max_partition_size, n_partitions, regularization_const, n_threads, seed,
                                        "compute_ellipsoid_error_idw");
}

covariance_error_function create_covariance_idw_error(const Folds& folds, double max_distance, double power_a,
                                                      int min_partition_size, int max_partition_size,
                                                      int n_partitions, double regularization_const, int seed) {
    const std::string what = "CovarianceErrorFunction.IDW";
    check_idw_cv_settings(max_distance, power_a, what);
    require_finite(regularization_const, what + ": regularization_const");
    // Shared, read-only: copies of the function object do not copy the data.
    auto data = std::make_shared<const Folds>(folds);
    // Everything is captured by value or through the shared pointer, so the function object can
    // outlive the arguments it was made from. The seed is fixed here and the thread count is
    // chosen at each call, so all models are scored with the same seed.
    return [data, max_distance, power_a, min_partition_size, max_partition_size, n_partitions,
            regularization_const, seed](const std::vector<Covariance>& cov, int n_threads) {
        return compute_covariance_error_idw(cov, *data, max_distance, -1, power_a, min_partition_size,
                                            max_partition_size, n_partitions, regularization_const, n_threads, seed,
                                            "CovarianceErrorFunction.IDW");
    };
}

}  // namespace geovex
