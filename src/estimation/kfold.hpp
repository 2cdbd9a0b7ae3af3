#pragma once
// Spatial folds and k-fold cross-validation: every datum is estimated from random
// subsets of its neighbours (itself left out) by IDW, simple or ordinary kriging,
// and the signed errors are returned in standardised units.
#include <string>
#include <tuple>
#include <vector>

#include "covariance/covariance.hpp"
#include "module/types.hpp"

namespace geovex {

// Each fold: data locations and the matching values.
using Folds = std::vector<std::tuple<points, std::vector<double>>>;

// Folds of the data within max_distance of centres drawn from the upper half of
// the value order (the first centre is the highest value). Throws
// std::invalid_argument for empty data or when data and data_locs differ in size,
// std::length_error for folds that cannot fit in memory (see check_fold_count).
Folds create_folds(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                   int n_centers, int seed);

// Who asked for a count of folds or trials, as a refusal names it: the call the user
// made and the count's name there ("optimize_local_ellipsoids_using_lbfgs",
// "n_local_centers").
struct CountRequest {
    std::string caller = "create_folds";
    std::string count_name = "n_centers";
};

// create_folds for a caller of its own, whose refusals name `request`.
Folds create_folds(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                   int n_centers, int seed, const CountRequest& request);

// Refuses (std::length_error), before any fold is built, a centre count whose folds
// cannot fit in memory even at their smallest: every centre is a datum, so a fold
// keeps at least its centre wherever the centre is finite and the search finds it (a
// k-nearest search with max_distance >= 0, a radius search whose squared radius is
// above 0). create_folds checks this itself, and larger folds as they accumulate.
void check_fold_count(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                      int n_centers, const CountRequest& request);

// One row per datum with n_partition_size errors (estimate - value, standardised);
// NaN where a datum or trial has no estimate. Reproducible for a fixed seed and
// thread count. Throws std::invalid_argument when data_values and data_locs differ
// in size, max_partition_size < min_partition_size or the settings fail
// check_idw_cv_settings, std::length_error when n_partition_size < 0.
std::vector<std::vector<double>> kfold_cross_validation_using_idw(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, double power_a, int min_partition_size, int max_partition_size,
    int n_partition_size, int n_threads, int seed);

// Settings that would leave every estimate meaningless without a word refused
// (std::invalid_argument): a NaN max_distance, within which no neighbour ever lies,
// and a power_a that is not finite. A max_distance of 0 or less stays: no datum then
// gets an estimate, which the callers count as an error of 0. The refusals start with
// the name of the call made (`what`).
void check_idw_cv_settings(double max_distance, double power_a, const std::string& what);

// kfold_cross_validation_using_idw for a caller of its own, whose refusals name
// `request` (the call and its count of trials).
std::vector<std::vector<double>> kfold_cross_validation_using_idw(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, double power_a, int min_partition_size, int max_partition_size,
    int n_partition_size, int n_threads, int seed, const CountRequest& request);

std::vector<std::vector<double>> kfold_cross_validation_using_sk(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, int min_partition_size, int max_partition_size, int n_partition_size,
    int n_threads, int seed);

std::vector<std::vector<double>> kfold_cross_validation_using_ok(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, int min_partition_size, int max_partition_size, int n_partition_size,
    int n_threads, int seed);

}  // namespace geovex
