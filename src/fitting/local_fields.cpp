/*
 * Fits a separate ellipsoid to each of several neighbourhoods of the data and returns their
 * centres, one-structure models and errors as parallel lists. Both searches derive a fold radius
 * from the extent of the data, cut the data into folds, and then go through the folds in order.
 * One passes each fold to the inverse-distance search and keeps its error as it comes. The other
 * splits each fold again, fits by least squares, scores the result against all outer folds and
 * finally turns the scores into shares of their total.
 */
#include "fitting/local_fields.hpp"

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "estimation/kfold.hpp"
#include "fitting/cv_error.hpp"
#include "fitting/kfold_fit.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "spatial/extreme_points.hpp"
#include "spatial/grid.hpp"

namespace geovex {

namespace {

void check_data(const points& data_locs, const std::vector<double>& data, const std::string& what) {
    if (data.size() != data_locs.size())
        throw std::invalid_argument(what + ": data must hold one value per data location (" +
                                    std::to_string(data.size()) + " values for " + std::to_string(data_locs.size()) +
                                    " locations)");
    if (data_locs.empty()) throw std::invalid_argument(what + ": no data");
}

// The list must not be empty, since the sum is divided by its length.
point mean_of(const points& locs) {
    point c = point::Zero();
    for (const point& p : locs) c += p;
    return c / static_cast<double>(locs.size());
}

// The diagonal of the bounding box: sides of 3, 4 and 12 give 13. It serves both the whole data
// and a single fold as a measure of size.
double diagonal(const points& locs) { return BoundingBox(locs).length().norm(); }

// The data's size from its extreme points along 300 random directions.
double data_length(const points& data_locs, engine& eng, int n_threads) {
    // The seed for the directions is drawn from the engine, so the same caller seed repeats the
    // same measured length.
    const int seed = static_cast<std::int32_t>(eng());
    return diagonal(extreme_points(data_locs, 300, seed, n_threads));
}

// The largest fold radius of both local searches, from the data's size, reported (on
// both streams) in debug mode.
double fold_radius(const points& data_locs, int n_centers, double center_max_size, int seed, int n_threads,
                   bool debug) {
    engine eng = make_engine(seed);
    const double length = data_length(data_locs, eng, n_threads);
    // A data length of 1000 with 20 centres and a center_max_size of 2 gives a radius of 100. More
    // centres mean smaller folds. The length is a double, so nothing is truncated.
    const double radius = length / n_centers * center_max_size;
    if (debug) {
        std::cout << "data length: " << length << "\n";
        std::cerr << "data_length: " << length << "\n";
        std::cout << "Max radius: " << radius << "\n";
        std::cerr << "Max radius: " << radius << "\n";
    }
    return radius;
}

// A fold's centre, the mean of its locations, reported in debug mode.
point fold_centre(const points& locs, bool debug) {
    const point centre = mean_of(locs);
    if (debug) {
        std::cout << "Processing center: " << centre << "...\n";
        std::cerr << "Processing center: " << centre << "...\n";
    }
    return centre;
}

}  // namespace

// Bounds for the ranges are given relative to fold size, and the errors are returned without
// rescaling. Each pass adds one entry to centers, covariances and errors, so one index refers to
// the same fold in all three.
LocalCovariances optimize_local_ellipsoids(const points& data_locs, const std::vector<double>& data,
                                           const Kernel& cov_kernel, double min_range, double max_range,
                                           int n_centers, double center_max_size, int center_size,
                                           const ellipsoid_optimization_parameters& P) {
    const std::string what = "optimize_local_ellipsoids";
    check_data(data_locs, data, what);
    require_finite(min_range, what + ": min_range");
    require_finite(max_range, what + ": max_range");
    require_not_nan(center_max_size, what + ": center_max_size");
    require_finite(P.power_a, what + ": power_a");
    const double R = fold_radius(data_locs, n_centers, center_max_size, P.seed, P.n_threads, P.debug);
    const Folds folds =
        create_folds(data_locs, data, R, center_size, n_centers, P.seed, CountRequest{what, "n_centers"});
    LocalCovariances result;
    int t = 0;
    for (const auto& fold : folds) {
        ++t;
        const points& locs = std::get<0>(fold);
        const std::vector<double>& values = std::get<1>(fold);
        result.centers.push_back(fold_centre(locs, P.debug));
        // The fold's own diagonal turns the relative bounds into distances: with B = 200, a
        // min_range of 0.1 and a max_range of 0.5 search between 20 and 100. Folds of different
        // extent thus get different bounds.
        const double B = diagonal(locs);
        const auto fitted = optimize_ellipsoid_using_idw(
            locs, values, cov_kernel, min_range * B, max_range * B, P.power_a, B, P.max_nei_size, P.min_partition_size,
            P.max_partitions_size, P.n_partitions, P.regularization_const, P.n_centers, P.n_rays, P.n_scales,
            P.n_iterations, P.n_iterations_without_upgrade, P.tol, P.seed, P.n_threads, P.debug,
            CountRequest{what, "ellipsoid_opt_params.n_centers"});
        // Refers into the tuple, which must outlive its use here; the model below is built within
        // the same pass.
        const Ellipsoid& E = std::get<0>(fitted);
        const double err = std::get<1>(fitted);
        if (P.debug) {
            std::cout << "optimized fold " << t << " of " << folds.size() << "\n";
            std::cout << "Ellipsoid: " << E << " error: " << err << "\n";
            std::cerr << "Ellipsoid: " << E << " error: " << err << "\n";
        }
        result.covariances.push_back({Covariance(Covariance::Type::Spherical, 1.0, E, cov_kernel)});
        result.errors.push_back(err);
    }
    return result;
}

// Here max_local_range is an absolute distance, the same for each fold and axis, unlike the
// relative bounds of the other search. The returned errors are shares of a total, so they compare
// folds within one call but not between calls.
LocalCovariances optimize_local_ellipsoids_using_lbfgs(const points& data_locs, const std::vector<double>& data,
                                                       const Covariance::Type& cov_type, int n_centers,
                                                       int n_local_centers, double center_max_size, int center_size,
                                                       int local_center_size, double max_local_range,
                                                       const ellipsoid_lbfgs_parameters& P) {
    const std::string what = "optimize_local_ellipsoids_using_lbfgs";
    check_data(data_locs, data, what);
    require_not_nan(center_max_size, what + ": center_max_size");
    require_positive(max_local_range, what + ": max_local_range");
    // One radius serves the outer folds, the split inside each fold and the scoring.
    const double radius = fold_radius(data_locs, n_centers, center_max_size, P.seed, P.n_threads, P.debug);
    const Folds folds =
        create_folds(data_locs, data, radius, center_size, n_centers, P.seed, CountRequest{what, "n_centers"});
    const Kernel kernel = kernel_from_type(cov_type);
    LocalCovariances result;
    double total = 0.0;
    int k = 0;
    for (const auto& fold : folds) {
        ++k;
        const points& locs = std::get<0>(fold);
        const std::vector<double>& values = std::get<1>(fold);
        result.centers.push_back(fold_centre(locs, P.debug));
        // The split sees only this fold's points, so the ellipsoid is fitted to local data alone.
        const Folds local = create_folds(locs, values, radius, local_center_size, n_local_centers, P.seed,
                                         CountRequest{what, "n_local_centers"});
        // The fit adds its regularisation once but a residual block for up to n_partitions cuts
        // per local fold, so the constant grows with both. With 50 partitions, a constant of 0.01
        // and 4 local folds the weight is 2.
        const double weight = P.n_partitions * P.regularization_const * static_cast<double>(local.size());
        double final_cost = 0.0;
        const Ellipsoid ellipsoid = optimize_ellipsoid_using_kfold(
            local, cov_type, max_local_range, max_local_range, max_local_range, weight, P.cauchy_loss,
            P.min_partition_size, P.max_partition_size, P.n_partitions, P.n_iterations, P.seed, P.n_threads, P.debug,
            &final_cost, what);
        const std::vector<Covariance> model = {Covariance(cov_type, 1.0, ellipsoid, kernel)};
        // The model is scored on all outer folds, not just the one it was fitted to. This score
        // goes into the result, while the solver's final cost is only printed.
        const double x = compute_covariance_error_idw(model, folds, radius, local_center_size, 3.0,
                                                      P.min_partition_size, P.max_partition_size, P.n_partitions,
                                                      P.regularization_const, P.n_threads, P.seed, what);
        result.covariances.push_back(model);
        // The small addition keeps the total above zero when the scores are zero: two such folds
        // get 0.0001 / 0.0002 = 0.5 each.
        result.errors.push_back(x + 0.0001);
        total += x + 0.0001;
        if (P.debug) {
            std::cout << "optimized fold " << k << " of " << folds.size() << "\n";
            std::cout << "Ellipsoid: " << ellipsoid << "\n";
            std::cerr << "Ellipsoid: " << ellipsoid << "\n";
            std::cout << "lbfgs error: " << final_cost << "\n";
            std::cout << "xval error: " << x << "\n";
        }
    }
    // This has to wait until all folds are in the total. Errors of 0.3 and 0.1 become 0.75 and
    // 0.25; with no fold there is nothing to divide.
    for (double& e : result.errors) e /= total;
    if (P.debug)
        for (std::size_t i = 0; i < result.errors.size(); ++i) {
            std::cout << "center " << i << " error: " << result.errors[i] << "\n";
            std::cerr << "center " << i << " error: " << result.errors[i] << "\n";
        }
    return result;
}

}  // namespace geovex
