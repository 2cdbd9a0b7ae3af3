/*
 * Fits a pair of one-dimensional projections, one from source values to target values and one
 * leading back. The forward projection is fitted first and applied to the source, and the backward
 * one is then fitted from those projected values to the source, so it learns to undo the fitted
 * map and not the raw target data. The overload taking IsomorphismParameters derives absolute
 * bounds and partition sizes from the data ranges and passes them to the full version.
 */
#include "fitting/isomorphism.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace geovex {

namespace {

const char* const what = "optimize_isomorphism";

void require(bool ok, const std::string& message) {
    if (!ok) throw std::invalid_argument(std::string(what) + ": " + message);
}

// Smallest and largest value; the list must be non-empty, finite and not constant
// (a zero range would turn the relative beta bounds into infinities).
std::pair<double, double> value_range(const std::vector<double>& v, const char* name) {
    require(!v.empty(), std::string(name) + " is empty");
    // Finiteness is settled before minmax_element runs, because NaN would break the ordering it
    // relies on.
    for (double x : v) require(std::isfinite(x), std::string(name) + " must hold finite values");
    const auto mm = std::minmax_element(v.begin(), v.end());
    require(*mm.second > *mm.first, std::string(name) + " values are all equal");
    return {*mm.first, *mm.second};
}

// Turns a share of the data into a size per partition, truncated and raised by one: 10 values, a
// share of 0.5 and 4 partitions give 1.25 and so 2. The added one keeps a zero share from giving
// size 0. The limit is checked on the double, one below the int maximum, since an out-of-range
// cast would be undefined and the addition could overflow.
int partition_size(double n, double share, int n_partitions, const char* name) {
    const double q = n * share / n_partitions;
    require(std::isfinite(q) && std::abs(q) < static_cast<double>(std::numeric_limits<int>::max() - 1),
            std::string(name) + " gives a partition size outside the int range");
    return static_cast<int>(q) + 1;
}

}  // namespace

Isomorphism optimize_isomorphism(const std::vector<double>& source, const std::vector<double>& target,
                                 Covariance::Type kernel_type_forward, int n_centers_forward,
                                 double min_beta_forward, double max_beta_forward,
                                 Covariance::Type kernel_type_backward, int n_centers_backward,
                                 double min_beta_backward, double max_beta_backward, double min_weight,
                                 double max_weight, double min_center, double max_center, int n_partitions,
                                 int min_partition_size, int max_partition_size, double cauchy_loss,
                                 int n_iterations, int n_threads, int seed, bool debug) {
    // The backward fit's bounds are checked with the forward ones, so that nothing is
    // solved when the second fit would be refused.
    require(n_centers_backward >= 1, "n_centers_backward must be at least 1");
    // Written so that a NaN bound is refused as well, because the comparison is then false.
    require(min_beta_backward <= max_beta_backward, "min_beta_backward must not exceed max_beta_backward");
    check_projection_fit_size(source.size(), n_centers_backward, n_partitions, min_partition_size, what);
    Isomorphism iso;
    iso.forward_proj = optimize_projection(source, target, kernel_type_forward, n_centers_forward, min_weight,
                                           max_weight, min_beta_forward, max_beta_forward, min_center, max_center,
                                           n_partitions, min_partition_size, max_partition_size, cauchy_loss,
                                           n_iterations, n_threads, seed, debug, what);
    // The backward fit takes these values as its input, so the forward fit has to be complete
    // before it can start.
    const std::vector<double> projected = iso.forward_proj.forward(source, n_threads);
    // The fitted map can overflow or yield NaN even for finite input, and this stops such values
    // from entering the second fit.
    for (double x : projected)
        require(std::isfinite(x),
                "the fitted forward projection gives non-finite values on the source, so no backward projection "
                "can be fitted to it");
    // The backward map reads target-side values and returns source-side ones: the
    // centre and weight bounds swap.
    iso.backward_proj = optimize_projection(projected, source, kernel_type_backward, n_centers_backward, min_center,
                                            max_center, min_beta_backward, max_beta_backward, min_weight,
                                            max_weight, n_partitions, min_partition_size, max_partition_size,
                                            cauchy_loss, n_iterations, n_threads, seed, debug, what);
    return iso;
}

Isomorphism optimize_isomorphism(const std::vector<double>& source_data, const std::vector<double>& target_data,
                                 const IsomorphismParameters& p) {
    // Must come before partition_size, which divides by n_partitions.
    require(p.n_partitions >= 1, "n_partitions must be at least 1");
    const auto [smin, smax] = value_range(source_data, "source_data");
    const auto [tmin, tmax] = value_range(target_data, "target_data");
    const double sr = smax - smin;
    const double tr = tmax - tmin;
    const double n = static_cast<double>(source_data.size());
    const int min_size = partition_size(n, p.min_partition_size, p.n_partitions, "min_partition_size");
    const int max_size = partition_size(n, p.max_partition_size, p.n_partitions, "max_partition_size");
    // Beta bounds are divided by the range of each projection's input, the source forward and the
    // target backward: with a source range of 20, a min_beta of 0.5 becomes 0.025. Weight bounds
    // are the target range widened on both sides, so 0 to 10 with weight_tol 0.1 gives -1 to 11,
    // and centre bounds widen the source range likewise. Because the backward fit swaps the two
    // pairs, weight_tol also governs its centres and center_tol its weights.
    return optimize_isomorphism(source_data, target_data, p.kernel_forward, p.n_centers_forward, p.min_beta / sr,
                                p.max_beta / sr, p.kernel_backward, p.n_centers_backward, p.min_beta / tr,
                                p.max_beta / tr, tmin - tr * p.weight_tol, tmax + tr * p.weight_tol,
                                smin - sr * p.center_tol, smax + sr * p.center_tol, p.n_partitions, min_size,
                                max_size, p.cauchy_loss, p.n_iterations, p.n_threads, p.seed, p.debug);
}

}  // namespace geovex
