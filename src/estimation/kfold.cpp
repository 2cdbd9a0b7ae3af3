/*
 * Scores a covariance model by re-estimating each datum from random subsets of its neighbours, and
 * builds spatial folds around high-valued data. The `kfold_cross_validation_using_*` functions all
 * run `cross_validate`, which returns one row per datum and one column per trial, holding the
 * estimate minus the true value in standardised units. `create_folds` ranks the data by value,
 * picks centres from the upper part of that ranking and collects the data around each. Both check
 * the size of the result against memory before the long work, and draw from engines derived from
 * the seed.
 */
#include "estimation/kfold.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/coincident.hpp"
#include "estimation/cov_batch.hpp"
#include "estimation/idw.hpp"
#include "estimation/kriging_system.hpp"
#include "estimation/memory_limit.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

namespace {

// Rough bytes per returned item, both the C++ copy and its Python objects counted:
// a float entry; a (3, 1) array with its value; a fold's tuple and two lists.
constexpr double kPythonFloatBytes = 40.0;
constexpr double kPythonPointBytes = 200.0;
constexpr double kPythonFoldBytes = 200.0;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double distance(const point& p, const point& q) {
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void check_sizes(const points& data_locs, std::size_t n_values, const std::string& what) {
    if (n_values != data_locs.size())
        throw std::invalid_argument(what + ": data must hold one value per data location (" + std::to_string(n_values) +
                                    " values for " + std::to_string(data_locs.size()) + " locations)");
}

// (x - mean) / sd with the population standard deviation.
void standardize(std::vector<double>& v) {
    // Values 1 and 3 have mean 2 and variance 1 and become -1 and 1. Standardised data match what
    // the estimators below assume: a mean of 0 for simple kriging and a sill of 1 in the weight 1
    // - cov. An empty vector returns early, before the division by n.
    const std::size_t n = v.size();
    if (n == 0) return;
    const double dn = static_cast<double>(n);
    double mean = 0.0;
    for (double x : v) mean += x / dn;
    double var = 0.0;
    for (double x : v) var += (x - mean) * (x - mean) / dn;
    const double sd = std::sqrt(var);
    for (double& x : v) x = (x - mean) / sd;
}

// Working memory of one block of data, reused from trial to trial so that the buffers need not be
// allocated afresh each time. Nothing in it may be shared between blocks, since they run at the
// same time.
struct Scratch {
    SearchBuffer search;
    std::vector<std::size_t> chosen;  // the qualifying neighbours, reshuffled per trial
    PointColumns x;                   // locations of a trial's neighbours
    std::vector<double> cov_t, scratch;
    SystemLags lags;
    KrigingSystems systems;
    std::vector<double> z;  // a trial's values
    QuickKriging quick;
    CoincidentGroups groups;
};

// The estimator that fills a trial: inverse-distance weights, simple kriging, or ordinary kriging,
// which adds one equation forcing the weights to sum to 1.
enum class Method { idw, sk, ok };

// The shared frame of the three cross-validations.
std::vector<std::vector<double>> cross_validate(Method method, const points& data_locs,
                                                std::vector<double> values, const std::vector<Covariance>& covs,
                                                double max_distance, int max_size, double power_a,
                                                int min_partition_size, int max_partition_size,
                                                int n_partition_size, int n_threads, int seed,
                                                const CountRequest& request) {
    const std::string& what = request.caller;
    check_sizes(data_locs, values.size(), what);
    check_idw_cv_settings(max_distance, power_a, what);
    // A negative count would turn into a huge unsigned size when the rows are assigned.
    if (n_partition_size < 0) throw std::length_error(what + ": " + request.count_name + " must be >= 0");
    if (max_partition_size < min_partition_size)
        throw std::invalid_argument(what + ": max_partition_size must be >= min_partition_size");
    const std::size_t n_data = data_locs.size();
    // Every entry is a double here and a float object in the returned lists.
    check_fits_in_memory(double(n_data) * double(n_partition_size) * kPythonFloatBytes,
                         what + ": " + request.count_name + " = " + std::to_string(n_partition_size) +
                             " (a cross-validation result of " + std::to_string(n_data) + " x " +
                             std::to_string(n_partition_size) + " entries)");
    const int nt = team_size(n_threads);
    // Rows are filled as their data come: gigabytes of them, set up front, would hold
    // the call for seconds without a chance to answer Ctrl-C.
    std::vector<std::vector<double>> result(n_data);

    // values is this function's own copy, so the caller's data keep their units.
    standardize(values);
    const Neighborhood neighborhood(data_locs);
    engine master = make_engine(seed);
    std::vector<engine> engines;
    engines.reserve(nt);
    // Engines are seeded one after another before any thread starts, so the draws do not depend on
    // scheduling. They do depend on nt: another block count splits the data differently and gives
    // other trials for the same seed.
    for (int t = 0; t < nt; ++t) engines.emplace_back(master());
    const BatchCovariance cov(covs);
    const PowerFunction f(power_a);

    // Trial sizes: min + r mod (max - min + 1) in unsigned 32-bit arithmetic. The
    // range is taken in 64 bits so that the widest one (2^32) does not wrap to 0.
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(max_partition_size) -
                                                           static_cast<std::int64_t>(min_partition_size) + 1);
    const std::uint32_t min_size = static_cast<std::uint32_t>(min_partition_size);
    enum class Search { radius, knn, all };
    // A max_size of 0 searches by radius, 1 to n_data - 1 by nearest neighbours, and anything
    // else, negative values included, scans all the data. Every mode still applies max_distance
    // through `consider`.
    const Search mode = max_size == 0                                                      ? Search::radius
                        : (max_size >= 1 && static_cast<std::size_t>(max_size) < n_data) ? Search::knn
                                                                                          : Search::all;

    // Block t of the data draws from engine t whichever thread runs it.
    for_blocks(static_cast<std::int64_t>(n_data), nt, [&](int t, std::int64_t begin, std::int64_t end) {
        auto ws = std::make_unique<Scratch>();
        engine& eng = engines[static_cast<std::size_t>(t)];
        for (std::int64_t ia = begin; ia < end; ++ia) {
            interruption_point();
            const std::size_t a = static_cast<std::size_t>(ia);
            // Entries start as NaN, and any trial that cannot produce an estimate leaves its entry
            // that way.
            result[a].assign(static_cast<std::size_t>(n_partition_size), nan);
            const point& xa = data_locs[a];
            const double za = values[a];
            auto& chosen = ws->chosen;
            chosen.clear();
            // Leaves out the datum being estimated, which would otherwise predict itself. In the
            // nearest-neighbour mode this filter runs after the search, so fewer than max_size
            // neighbours can remain. A NaN distance fails the comparison and is dropped as well.
            auto consider = [&](std::size_t b) {
                if (b != a && distance(data_locs[b], xa) < max_distance) chosen.push_back(b);
            };
            if (mode == Search::all) {
                for (std::size_t b = 0; b < n_data; ++b) consider(b);
            } else {
                if (mode == Search::radius)
                    neighborhood.radius_search(xa, max_distance, ws->search);
                else
                    neighborhood.knn_search(xa, static_cast<std::size_t>(max_size), ws->search);
                for (std::size_t b : ws->search.indices) consider(b);
            }
            const std::size_t m = chosen.size();
            // With fewer than three neighbours the whole row stays NaN, and no random number is
            // drawn for this datum.
            if (m < 3) continue;

            std::vector<double>& row = result[a];
            for (int j = 0; j < n_partition_size; ++j) {
                // A datum's trials take seconds where it has thousands of neighbours and
                // the trials number in the hundred thousands.
                interruption_point();
                // Limits of 5 and 10 give a range of 6 and sizes 5 to 10. The size is drawn before
                // the shuffle; swapping the two would change every later trial of the block.
                std::uint32_t size = min_size + static_cast<std::uint32_t>(eng() % range);
                // A size that is negative when read as signed, or larger than the m neighbours at
                // hand, becomes m. With m = 7, draws of 8, 9 and 10 all use the seven neighbours,
                // while 0 stays 0.
                if (static_cast<std::int32_t>(size) < 0 || size > m) size = static_cast<std::uint32_t>(m);
                // The first `size` entries after the shuffle are the trial's random subset without
                // repeats. The list is not restored afterwards, so each trial shuffles the order
                // left by the one before.
                shuffle(chosen, eng, [] { interruption_point(); });

                // The trial's neighbours and their covariances with the datum:
                // cov(x_a - x_b) = cov(x_b - x_a).
                auto& x = ws->x;
                x.resize(size);
                for (std::uint32_t k = 0; k < size; ++k) x.set(k, data_locs[chosen[k]]);
                if (method == Method::idw) {
                    ws->cov_t.resize(size);
                    ws->scratch.resize(size);
                    cov.from(xa, x, 0, size, ws->cov_t.data(), ws->scratch.data());
                    double s = 0.0, sw = 0.0;
                    for (std::uint32_t k = 0; k < size; ++k) {
                        const double g = 1.0 - ws->cov_t[k];
                        // Data that the model cannot tell from the target are skipped here,
                        // whereas `idw_estimation` gives them a share of max_weight. The negated
                        // test skips a NaN covariance too.
                        if (!(g > idw_coincidence_tolerance)) continue;
                        const double w = f(1.0 / g);
                        s += w * values[chosen[k]];
                        sw += w;
                    }
                    // When every neighbour was skipped, or the trial size was 0, sw is 0 and the
                    // entry stays NaN.
                    if (sw > 1e-10) row[j] = s / sw - za;
                    continue;
                }
                if (size == 0) {
                    // No datum: the weights are all zero and the estimate is the
                    // (standardised) mean.
                    row[j] = 0.0 - za;
                    continue;
                }
                const bool ordinary = method == Method::ok;
                // Ordinary kriging needs one more unknown than there are data, the multiplier that
                // goes with the condition on the sum of the weights.
                KrigingSystem& sys = ws->systems.get(ordinary ? size + 1 : size);
                auto& z = ws->z;
                z.resize(size);
                for (std::uint32_t k = 0; k < size; ++k) z[k] = values[chosen[k]];
                double estimate = 0.0, wf = 0.0;
                // Three attempts follow, from cheap to costly: the quick solve on all neighbours,
                // the quick solve after merging near copies, then the full system.
                if (quick_kriging(sys, ws->quick, cov, x, z.data(), xa, ordinary, 0.0, estimate, wf)) {
                    row[j] = estimate - za;
                    continue;
                }
                // Near copies, which the quick solve always refuses, become
                // one datum of their mean value.
                if (ws->groups.group(chosen.data(), size, data_locs, values)) {
                    // Overwrites x and z with the merged data, so from here on size and chosen no
                    // longer describe them.
                    ws->groups.take(data_locs, x, z);
                    const std::size_t m = x.size();
                    KrigingSystem& merged = ws->systems.get(ordinary ? m + 1 : m);
                    if (quick_kriging(merged, ws->quick, cov, x, z.data(), xa, ordinary, 0.0, estimate, wf)) {
                        row[j] = estimate - za;
                        continue;
                    }
                }
                // Counts the data left after any merging and hides the outer m, the number of
                // qualifying neighbours. Using size here would read past the merged columns.
                const std::size_t m = x.size();
                KrigingSystem& ls = ws->systems.get(ordinary ? m + 1 : m);
                assemble_covariances(ls, cov, x, xa, ws->lags);
                if (ordinary) {
                    // The last equation of ordinary kriging: ones against every weight, zero in
                    // the corner and 1 on the right-hand side make the weights sum to 1.
                    for (std::size_t k = 0; k < m; ++k) ls.A(m, k) = 1.0;
                    ls.A(m, m) = 0.0;
                    ls.f[m] = 1.0;
                }
                ls.solve();
                // Stops at m so that the multiplier in the last position of an ordinary system is
                // not taken for a weight. The sum builds on estimate, so a refused quick solve
                // must have left it at 0.
                for (std::size_t k = 0; k < m; ++k) estimate += ls.w[k] * z[k];
                row[j] = estimate - za;
            }
        }
    });
    return result;
}

// Order of the data from the highest value down (ties by increasing index); NaN
// values, which have no place in that order, come last.
std::vector<std::size_t> value_order(const std::vector<double>& data) {
    std::vector<std::pair<double, std::size_t>> keyed(data.size());
    // Negated keys make an ascending sort put the highest value first. Data 2, 5, NaN, 5 give the
    // order 1, 3, 0, 2.
    for (std::size_t i = 0; i < data.size(); ++i) keyed[i] = {-data[i], i};
    std::sort(keyed.begin(), keyed.end(), [](const auto& p, const auto& q) {
        // NaN compares false with everything, which would break the strict ordering `std::sort`
        // requires, so it is ranked explicitly before the values are compared.
        const bool pn = std::isnan(p.first), qn = std::isnan(q.first);
        if (pn != qn) return qn;
        if (!pn && p.first != q.first) return p.first < q.first;
        return p.second < q.second;
    });
    std::vector<std::size_t> order(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) order[i] = keyed[i].second;
    return order;
}

}  // namespace

void check_idw_cv_settings(double max_distance, double power_a, const std::string& what) {
    // A NaN distance would fail every comparison in `consider` and silently leave each datum
    // without neighbours.
    require_not_nan(max_distance, what + ": max_distance");
    require_finite(power_a, what + ": power_a");
}

namespace {

std::string fold_count_request(int n_centers, const CountRequest& request) {
    return request.caller + ": " + request.count_name + " = " + std::to_string(n_centers) + " folds";
}

// n_centers folds of one datum each, the least they can take, checked against memory;
// nothing to check where a fold can come out empty (a candidate centre that is not
// finite, or a search that misses the centre: the radius search keeps squared
// distances strictly below the squared radius).
void check_least_folds(const points& data_locs, const std::vector<std::size_t>& order, double max_distance,
                       bool knn, int n_centers, const CountRequest& request) {
    // The nearest-neighbour branch keeps the centre at distance 0 whenever max_distance >= 0. The
    // radius branch needs a positive square: 1e-200 is positive, but its square underflows to 0. A
    // NaN distance fails both tests and skips the check.
    if (n_centers <= 0 || !(knn ? max_distance >= 0.0 : max_distance * max_distance > 0.0)) return;
    // The same n / 2 + 1 top positions from which `create_folds` draws its centres; five data give
    // three candidates.
    const std::size_t candidates = std::min(data_locs.size(), data_locs.size() / 2 + 1);
    for (std::size_t position = 0; position < candidates; ++position)
        if (!data_locs[order[position]].allFinite()) return;
    // At 400 bytes per fold, a million centres come to 400 MB at the least.
    check_fits_in_memory(double(n_centers) * (kPythonFoldBytes + kPythonPointBytes),
                         fold_count_request(n_centers, request) + " of at least one datum each");
}

// Any other max_size, including one that covers all the data, means a radius search; unlike
// `cross_validate`, folds have no mode that scans everything.
bool knn_folds(int max_size, std::size_t n) { return max_size >= 1 && static_cast<std::size_t>(max_size) < n; }

void check_fold_data(const points& data_locs, const std::vector<double>& data, const CountRequest& request) {
    check_sizes(data_locs, data.size(), request.caller);
    if (data_locs.empty()) throw std::invalid_argument(request.caller + " needs at least one datum");
}

}  // namespace

// Makes the refusals that `create_folds` can make before any search, without building a fold. It
// sorts the data to find the candidate centres, so it is not free on large inputs.
void check_fold_count(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                      int n_centers, const CountRequest& request) {
    check_fold_data(data_locs, data, request);
    check_least_folds(data_locs, value_order(data), max_distance, knn_folds(max_size, data_locs.size()), n_centers,
                      request);
}

Folds create_folds(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                   int n_centers, int seed) {
    return create_folds(data_locs, data, max_distance, max_size, n_centers, seed, CountRequest{});
}

Folds create_folds(const points& data_locs, const std::vector<double>& data, double max_distance, int max_size,
                   int n_centers, int seed, const CountRequest& request) {
    check_fold_data(data_locs, data, request);
    const std::size_t n = data_locs.size();
    engine eng = make_engine(seed);
    const std::vector<std::size_t> order = value_order(data);
    const bool knn = knn_folds(max_size, n);
    check_least_folds(data_locs, order, max_distance, knn, n_centers, request);
    const Neighborhood neighborhood(data_locs);
    const std::uint32_t upper_half = static_cast<std::uint32_t>(n / 2 + 1);

    Folds folds;
    SearchBuffer buf;
    // Read once, so the running total can be compared for each fold without asking the system
    // again.
    const double memory = usable_memory_bytes();
    double fold_bytes = 0.0;
    for (int k = 0; k < n_centers; ++k) {
        interruption_point();
        // The first fold is centred on the highest value and uses no random number. Later centres
        // are drawn with replacement from the top n / 2 + 1 positions, so folds can repeat or
        // overlap.
        const std::size_t position = k == 0 ? 0 : eng() % upper_half;
        const point& centre = data_locs[order[position]];
        if (knn)
            neighborhood.knn_search(centre, static_cast<std::size_t>(max_size), buf);
        else
            neighborhood.radius_search(centre, max_distance, buf);
        points locs;
        std::vector<double> values;
        for (std::size_t i : buf.indices) {
            // Inclusive, unlike the strict test in `cross_validate`, and the centre itself is not
            // left out: it belongs to its own fold. The values stored are the raw ones, not
            // standardised.
            if (distance(data_locs[i], centre) <= max_distance) {
                locs.push_back(data_locs[i]);
                values.push_back(data[i]);
            }
        }
        // Empty folds are dropped, so the result can hold fewer than n_centers folds.
        if (!locs.empty()) {
            // Folds larger than one datum are counted as they accumulate.
            fold_bytes += kPythonFoldBytes + double(locs.size()) * kPythonPointBytes;
            if (fold_bytes > memory) check_fits_in_memory(fold_bytes, fold_count_request(n_centers, request));
            folds.emplace_back(std::move(locs), std::move(values));
        }
    }
    // If no fold was kept, or n_centers was not positive, all the data form a single fold, so
    // callers get at least one.
    if (folds.empty()) folds.emplace_back(data_locs, data);
    return folds;
}

std::vector<std::vector<double>> kfold_cross_validation_using_idw(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, double power_a, int min_partition_size, int max_partition_size,
    int n_partition_size, int n_threads, int seed) {
    return kfold_cross_validation_using_idw(data_locs, std::move(data_values), covs, max_distance, max_size, power_a,
                                            min_partition_size, max_partition_size, n_partition_size, n_threads, seed,
                                            CountRequest{"kfold_cross_validation_using_idw", "n_partition_size"});
}

// Takes the request from the caller, so that refusals name the function and the count argument the
// user actually supplied.
std::vector<std::vector<double>> kfold_cross_validation_using_idw(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, double power_a, int min_partition_size, int max_partition_size,
    int n_partition_size, int n_threads, int seed, const CountRequest& request) {
    return cross_validate(Method::idw, data_locs, std::move(data_values), covs, max_distance, max_size, power_a,
                          min_partition_size, max_partition_size, n_partition_size, n_threads, seed, request);
}

std::vector<std::vector<double>> kfold_cross_validation_using_sk(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, int min_partition_size, int max_partition_size, int n_partition_size,
    int n_threads, int seed) {
    // The 1.0 stands in for power_a: it passes the check on finite values, and the kriging
    // branches never use it.
    return cross_validate(Method::sk, data_locs, std::move(data_values), covs, max_distance, max_size, 1.0,
                          min_partition_size, max_partition_size, n_partition_size, n_threads, seed,
                          CountRequest{"kfold_cross_validation_using_sk", "n_partition_size"});
}

std::vector<std::vector<double>> kfold_cross_validation_using_ok(
    const points& data_locs, std::vector<double> data_values, const std::vector<Covariance>& covs,
    double max_distance, int max_size, int min_partition_size, int max_partition_size, int n_partition_size,
    int n_threads, int seed) {
    // Differs from the simple kriging version only in the method and the name used in refusals;
    // power_a is again an unused 1.0.
    return cross_validate(Method::ok, data_locs, std::move(data_values), covs, max_distance, max_size, 1.0,
                          min_partition_size, max_partition_size, n_partition_size, n_threads, seed,
                          CountRequest{"kfold_cross_validation_using_ok", "n_partition_size"});
}

}  // namespace geovex
