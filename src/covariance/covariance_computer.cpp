/*
 * Prepares nested covariance models for fast evaluation and generates random ones. Each
 * structure's kernel is classified by shape, and the smooth known shapes can be replaced by
 * sampled tables shared across the process. The computer copies what it needs from each structure
 * into a term, so it does not refer back to the caller's list. Generation draws ranges, angles and
 * sills from one seeded engine, so the order of the draws is part of the result for a given seed.
 */
#include "covariance/covariance_computer.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/memory_limit.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

// Sampled tables, one per (kernel, size), built on first request and never changed
// or freed afterwards: lookups hold their table through shared ownership and read
// it without the lock. The lock only guards building and registering tables.
std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

using table_key = std::pair<int, std::int32_t>;

// The map is allocated once and not deleted, so static destruction at exit does not pull it from
// under code that is still running.
std::map<table_key, std::shared_ptr<const std::vector<double>>>& table_registry() {
    static auto* registry = new std::map<table_key, std::shared_ptr<const std::vector<double>>>();
    return *registry;
}

std::shared_ptr<const std::vector<double>> kernel_table(KernelShape shape, std::int32_t n) {
    // The lock is held while the table is filled, so two threads asking for the same key build it
    // once and the second finds it registered.
    std::lock_guard<std::mutex> lock(table_mutex());
    auto& registry = table_registry();
    const table_key key(static_cast<int>(shape), n);
    auto it = registry.find(key);
    if (it != registry.end()) return it->second;
    auto table = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n));
    const double dn = static_cast<double>(n);
    // Samples sit at i / n, so h = 1 itself is not stored: n = 4 gives 0, 0.25, 0.5 and 0.75.
    for (std::int32_t i = 0; i < n; ++i) (*table)[i] = known_kernel_value(shape, static_cast<double>(i) / dn);
    // The pointer becomes pointer-to-const before it is registered, so later holders cannot write
    // to the shared table.
    std::shared_ptr<const std::vector<double>> frozen = std::move(table);
    registry.emplace(key, frozen);
    return frozen;
}

}  // namespace

// Chooses by the kernel function and not by cov.type, so a structure labelled spherical that
// carries a custom kernel uses the fallback.
TabulatedKernel tabulate_kernel(const Covariance& cov, int n) {
    if (n < 0) throw std::invalid_argument("kernel table size must be >= 0");
    TabulatedKernel t;
    t.shape_ = kernel_shape(cov.kernel);
    switch (t.shape_) {
        case KernelShape::spherical:
        case KernelShape::gaussian:
        case KernelShape::exponential:
            t.table_ = kernel_table(t.shape_, n);
            // data_ is a raw pointer into the vector that table_ owns; it stays valid because the
            // shared table is not resized.
            t.data_ = t.table_->data();
            t.n_ = n;
            t.scale_ = static_cast<double>(n);
            break;
        case KernelShape::other:
            t.fallback_ = cov.kernel;
            break;
        default:  // nugget and idw kernels are evaluated exactly, inline
            break;
    }
    return t;
}

// The result wraps a TabulatedKernel and not a function pointer, so kernel_shape reports it as
// other.
Kernel get_kernel(const Covariance& cov, int n) { return Kernel(tabulate_kernel(cov, n)); }

CovarianceComputer::CovarianceComputer(const std::vector<Covariance>& covs, int n) {
    terms_.reserve(covs.size());
    for (const Covariance& c : covs) {
        Term t;
        t.forward = c.anisotropy.matrix();
        t.sill = c.sill;
        t.shape = kernel_shape(c.kernel);
        // A negative n means no tables. The test also keeps such values away from tabulate_kernel,
        // which throws on them.
        t.tabulated = n >= 0;
        if (t.tabulated) t.table = tabulate_kernel(c, n);
        // The kernel itself is copied for unrecognised shapes; for the others the shape already
        // identifies the function.
        if (t.shape == KernelShape::other) t.own = c.kernel;
        terms_.push_back(std::move(t));
    }
}

covariance_function create_cov_computer(const std::vector<Covariance>& covs, int n) {
    return covariance_function(CovarianceComputer(covs, n));
}

std::vector<std::vector<Covariance>> generate_covariances(const Ellipsoid& ellipsoid, int n_kernels,
                                                          Kernel cov_kernel, int n_covs, std::int64_t seed,
                                                          double delta_angle, double min_str_range,
                                                          double max_str_range, double min_sill,
                                                          double max_sill) {
    // Supplies the default caller name, which the longer overload puts at the front of its memory
    // messages.
    return generate_covariances(ellipsoid, n_kernels, std::move(cov_kernel), n_covs, seed, delta_angle,
                                min_str_range, max_str_range, min_sill, max_sill, "generate_covariances");
}

// Builds n_covs models, each with n_kernels structures and a final nugget, with sills scaled to
// sum to 1. Model 0 keeps the given ellipsoid and has no nugget; later ones vary ranges and
// angles.
std::vector<std::vector<Covariance>> generate_covariances(const Ellipsoid& ellipsoid, int n_kernels,
                                                          Kernel cov_kernel, int n_covs, std::int64_t seed,
                                                          double delta_angle, double min_str_range,
                                                          double max_str_range, double min_sill, double max_sill,
                                                          const std::string& caller) {
    engine eng = make_engine(seed);
    const EllipsoidInfo info = extract_ellipsoid_info(sort_matrix3d(ellipsoid.matrix(), true));
    // The drawn factors are relative, and the largest input range turns them back into lengths.
    const double max_r = std::max(info.r1, std::max(info.r2, info.r3));
    // A negative structure count draws and builds nothing, like zero.
    const std::size_t n_str = static_cast<std::size_t>(std::max(0, n_kernels));
    const std::size_t n_models = static_cast<std::size_t>(std::max(0, n_covs));
    const std::string what = caller + ": n_covs = " + std::to_string(n_covs) + " models of n_kernels = " +
                             std::to_string(n_kernels) + " structures";
    // The estimate is made in double so that large counts cannot overflow an integer product, and
    // it runs before any storage is reserved. For 1000 models of 2 structures it counts 3000
    // Covariance objects, nuggets included, plus 1000 vector headers.
    check_fits_in_memory(
        double(n_models) * ((double(n_str) + 1.0) * sizeof(Covariance) + sizeof(std::vector<Covariance>)), what);

    std::vector<std::vector<Covariance>> result;
    naming_allocation([&] { return what; }, [&] { result.reserve(n_models); });
    for (int m = 0; m < n_covs; ++m) {
        interruption_point();
        // Range factors: each structure builds on the running sums of the earlier
        // ones, so the factors are ordered largest first within a structure.
        std::vector<point> v(n_str);
        double X = 0.0, Y = 0.0, Z = 0.0, S = 0.0;
        for (std::size_t k = 0; k < n_str; ++k) {
            // Each draw is added to the one before, which gives d1 <= d2 <= d3. Separate
            // statements also fix the order in which the engine is used.
            const double d1 = uniform01(eng) + min_str_range;
            const double d2 = uniform01(eng) + d1;
            const double d3 = uniform01(eng) + d2;
            // These sums run across structures and are not reset, so a later direction also
            // reflects the earlier draws.
            Z += d3;
            Y += d2;
            X += d1;
            const double len = std::sqrt(Z * Z + Y * Y + X * X);
            point vk(Z / len, Y / len, X / len);
            vk *= uniform01(eng);
            v[k] = vk;
            S += std::sqrt(vk[0] * vk[0] + vk[1] * vk[1] + vk[2] * vk[2]);
        }
        const double t = uniform(eng, min_str_range, max_str_range);
        // Scales the factor vectors so that their lengths add up to t. Lengths 0.3 and 0.6 with t
        // = 0.45 become 0.15 and 0.3.
        for (auto& vk : v)
            for (int c = 0; c < 3; ++c) vk[c] = (vk[c] / S) * t;

        std::vector<Ellipsoid> ellipsoids;
        std::vector<double> sills;
        ellipsoids.reserve(n_str);
        sills.reserve(n_str);
        for (std::size_t k = 0; k < n_str; ++k) {
            // Model 0 skips the angle draws here, although its range factors were drawn above and
            // go unused.
            if (m >= 1) {
                const double azimuth = info.azimuth + uniform(eng, -delta_angle, delta_angle);
                const double dip = info.dip + uniform(eng, -delta_angle, delta_angle);
                const double rake = info.rake + uniform(eng, -delta_angle, delta_angle);
                ellipsoids.emplace_back(max_r * v[k][0], max_r * v[k][1], max_r * v[k][2], azimuth, dip, rake);
            } else {
                ellipsoids.push_back(ellipsoid);
            }
            sills.push_back(uniform(eng, min_sill, max_sill));
        }
        const double nugget = m >= 1 ? uniform(eng, min_sill, max_sill) : 0.0;

        double total = 0.0;
        // The nugget belongs to the total: sills 3 and 5 with nugget 2 become 0.3, 0.5 and 0.2.
        for (double s : sills) total += s;
        total += nugget;

        std::vector<Covariance> model;
        model.reserve(n_str + 1);
        for (std::size_t k = 0; k < n_str; ++k)
            model.emplace_back(Covariance::Type::Spherical, sills[k] / total, ellipsoids[k], cov_kernel);
        // The nugget is appended even when it is zero, so every model has n_str + 1 entries and
        // ends with it.
        model.push_back(Covariance::nugget(nugget / total));
        result.push_back(std::move(model));
    }
    // After the shuffle the model with the given ellipsoid can be at any index, so callers must
    // not look for it at 0.
    shuffle(result, eng);
    return result;
}

}  // namespace geovex
