#include "fitting/covariance_search.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "covariance/covariance_computer.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// x replaces the current error when lower. A NaN error (a Python error function may
// return one) never wins, and any number beats a NaN: a NaN first score would
// otherwise lose every comparison and freeze the search on covs[0].
bool improves(double x, double current) { return x < current || (std::isnan(current) && !std::isnan(x)); }

// One line to standard output, then the same to standard error.
void print_both(std::mutex& mutex, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
    std::cerr << line << std::endl;
}

// A copy of `model` with every non-nugget structure's radii scaled by factors in
// [0.1, 1) (sorted, largest first) and its angles turned by up to 15 degrees.
std::vector<Covariance> perturb(const std::vector<Covariance>& model, engine& eng) {
    std::vector<Covariance> out;
    out.reserve(model.size());
    for (const Covariance& c : model) {
        if (c.type == Covariance::Type::Nugget) {
            out.push_back(c);
            continue;
        }
        const EllipsoidInfo info = extract_ellipsoid_info(c.anisotropy.matrix());
        double r[3] = {info.r1, info.r2, info.r3};
        for (double& x : r) x *= uniform(eng, 0.1, 1.0);
        std::sort(r, r + 3);
        const double azimuth = info.azimuth + uniform(eng, -15.0, 15.0);
        const double dip = info.dip + uniform(eng, -15.0, 15.0);
        const double rake = info.rake + uniform(eng, -15.0, 15.0);
        out.emplace_back(c.type, c.sill, Ellipsoid(r[2], r[1], r[0], azimuth, dip, rake), c.kernel);
    }
    return out;
}

}  // namespace

void check_search_data(const points& data_locs, const std::vector<double>& data, const std::string& what) {
    if (data_locs.size() != data.size())
        throw std::invalid_argument(what + ": data must hold one value per data location (" +
                                    std::to_string(data.size()) + " values for " + std::to_string(data_locs.size()) +
                                    " locations)");
    if (data_locs.empty()) throw std::invalid_argument(what + ": the search needs at least one datum");
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (!std::isfinite(data[i]))
            throw std::invalid_argument(what + ": data value " + std::to_string(i) + " is not finite");
        if (!data_locs[i].allFinite())
            throw std::invalid_argument(what + ": data location " + std::to_string(i) + " is not finite");
    }
}

std::tuple<std::vector<Covariance>, double> optimize_covariance(const std::vector<std::vector<Covariance>>& covs,
                                                                const covariance_error_function& error_function,
                                                                int n_iterations, int n_iterations_without_upgrade,
                                                                int n_threads, bool debug, bool on_calling_thread) {
    if (covs.empty()) throw std::invalid_argument("optimize_covariance needs at least one candidate model");
    if (!error_function) throw std::invalid_argument("optimize_covariance needs an error function");
    const int threads = check_n_threads(n_threads);
    std::vector<Covariance> best = covs[0];
    double best_error = error_function(best, threads);

    std::vector<std::vector<Covariance>> thread_best(threads, covs[0]);
    std::vector<double> thread_error(threads, best_error);
    std::vector<int> active(threads, 1), iterations(threads, 0), last_upgrade(threads, 0);
    std::mutex mutex;
    FirstError error;  // the first failed evaluation stops every thread

    auto merge = [&] {
        for (int t = 0; t < threads; ++t)
            if (improves(thread_error[t], best_error)) {
                best = thread_best[t];
                best_error = thread_error[t];
            }
    };

    // Random phase. Each thread takes its static block of candidates. Whether a
    // thread past its limits skips a candidate depends on whether any thread is
    // still active, and threads only change that flag within their first
    // threads + 1 candidates; so every thread first runs those, and the rest of
    // the blocks run after all have: the outcome is then the same on every run.
    const std::int64_t n_covs = static_cast<std::int64_t>(covs.size());
    auto random_step = [&](int t, std::int64_t i) {
        iterations[t] += 1;
        int n_active;
        {
            std::lock_guard<std::mutex> lock(mutex);
            n_active = 0;
            for (int a : active) n_active += a;
        }
        const bool stalled = iterations[t] - last_upgrade[t] > n_iterations_without_upgrade;
        if (n_active > 0 && (iterations[t] > n_iterations || stalled)) return;
        if (iterations[t] > threads || stalled) {
            std::lock_guard<std::mutex> lock(mutex);
            active[t] = 0;
        }
        const double x = error_function(covs[static_cast<std::size_t>(i)], 1);
        if (improves(x, thread_error[t])) {
            thread_error[t] = x;
            thread_best[t] = covs[static_cast<std::size_t>(i)];
            last_upgrade[t] = iterations[t];
            if (debug) {
                std::ostringstream line;
                line << "Thread " << t << " found a better cov: " << covs[static_cast<std::size_t>(i)]
                     << " with error " << x;
                print_both(mutex, line.str());
            }
        }
    };
    const std::int64_t head = static_cast<std::int64_t>(threads) + 1;
    for (int stage = 0; stage < 2; ++stage) {
        for_blocks(n_covs, threads, [&](int t, std::int64_t begin, std::int64_t end) {
            // The error function's own loops then stop once any thread has failed.
            RegionScope scope(error);
            const std::int64_t split = std::min(end, begin + head);
            const std::int64_t from = stage == 0 ? begin : split, to = stage == 0 ? split : end;
            for (std::int64_t i = from; i < to && !error.failed(); ++i) error.run([&] { random_step(t, i); });
        }, on_calling_thread);
        error.rethrow();
    }
    merge();

    std::vector<engine> engines;
    engines.reserve(threads);
    {
        engine seeder = make_engine(1213541);
        for (int t = 0; t < threads; ++t) engines.push_back(make_engine(seeder()));
    }
    if (debug) {
        std::ostringstream model, err;
        model << "Best model: " << best;
        err << "Best error: " << best_error;
        print_both(mutex, model.str());
        print_both(mutex, err.str());
    }

    // Scale phase: each thread refines its own best.
    const std::int64_t n_scale = std::max<std::int64_t>(0, std::int64_t{n_iterations} + threads);
    for_blocks(n_scale, threads, [&](int t, std::int64_t begin, std::int64_t end) {
        RegionScope scope(error);
        for (std::int64_t i = begin; i < end && !error.failed(); ++i)
            error.run([&] {
                std::vector<Covariance> candidate = perturb(thread_best[t], engines[t]);
                const double v = error_function(candidate, 1);
                if (improves(v, thread_error[t])) {
                    thread_error[t] = v;
                    if (debug) {
                        std::ostringstream line;
                        line << "[scale improvement] Thread " << t << " found a better cov: " << candidate
                             << " with error " << v;
                        print_both(mutex, line.str());
                    }
                    thread_best[t] = std::move(candidate);
                }
            });
    }, on_calling_thread);
    error.rethrow();
    merge();
    return {best, best_error};
}

std::tuple<std::vector<Covariance>, double> optimize_covariance_using_idw(
    const points& data_locs, const std::vector<double>& data, const Ellipsoid& ellipsoid, const Kernel& cov_kernel,
    int n_kernels, int n_covs, double delta_angle, double min_str_range, double max_str_range, double min_sill,
    double max_sill, double /*min_range*/, double /*max_range*/, double power_a, double max_distance,
    int max_nei_size, int min_partition_size, int max_partition_size, int n_partitions, double regularization_const,
    int n_centers, int /*n_rays*/, int /*n_scales*/, int n_iterations, int n_iterations_without_upgrade,
    double /*tol*/, int seed, int n_threads, bool debug) {
    const std::string what = "optimize_covariance_using_idw";
    check_search_data(data_locs, data, what);
    check_idw_cv_settings(max_distance, power_a, what);
    require_finite(min_str_range, what + ": min_str_range");
    require_finite(max_str_range, what + ": max_str_range");
    // Drawn sills, angles and the penalty's weight: one that is not finite makes every
    // candidate's model or error NaN.
    require_finite(min_sill, what + ": min_sill");
    require_finite(max_sill, what + ": max_sill");
    require_finite(delta_angle, what + ": delta_angle");
    require_finite(regularization_const, what + ": regularization_const");
    engine eng = make_engine(seed);
    const int threads = check_n_threads(n_threads);
    const Folds folds = create_folds(data_locs, data, max_distance, max_nei_size, n_centers,
                                     static_cast<int>(eng()), CountRequest{what, "n_centers"});
    const int error_seed = static_cast<int>(eng());
    const auto candidates = generate_covariances(ellipsoid, n_kernels, cov_kernel, n_covs, seed, delta_angle,
                                                 min_str_range, max_str_range, min_sill, max_sill, what);
    if (candidates.empty()) throw std::invalid_argument(what + ": n_covs must be at least 1");
    const int max_size = static_cast<int>(std::min<std::size_t>(data_locs.size() + 2, 2147483647));
    covariance_error_function error_function = [&](const std::vector<Covariance>& model, int n) {
        return compute_covariance_error_idw(model, folds, max_distance, max_size, power_a, min_partition_size,
                                            max_partition_size, n_partitions, regularization_const, n, error_seed,
                                            what);
    };
    return optimize_covariance(candidates, error_function, n_iterations, n_iterations_without_upgrade, threads,
                               debug);
}

}  // namespace geovex
