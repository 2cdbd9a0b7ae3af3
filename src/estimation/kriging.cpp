#include "estimation/kriging.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/cov_batch.hpp"
#include "estimation/kriging_system.hpp"
#include "estimation/nei_getter.hpp"
#include "estimation/target_loop.hpp"

namespace geovex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Workspace {
    NeiBuffer nei;
    PointColumns x;  // the neighbours' locations, in search order
    std::vector<double> z;  // and their values
    SystemLags lags;
    KrigingSystems systems;
    QuickKriging quick;
    // The neighbours of the last system factorised, and how it was: a target with
    // the same neighbours in the same order has the same matrix, so only its
    // right-hand side is built and solved with the kept factorisation.
    std::vector<std::size_t> factored;
    enum class Factor { none, cholesky, ldlt } factor = Factor::none;

    // Systems of more than CholeskyKriging::max_size data: the shared system of the
    // last set met, the last set it refused, and the targets waiting for their
    // batched solve (their covariances with the data in the columns of `batch`).
    SharedKriging shared;
    std::vector<std::size_t> sorted, refused;
    PointColumns shared_x;
    std::vector<double> shared_z, column;
    std::vector<double> batch;
    std::vector<std::int64_t> pending;
};

// Targets solved together against one shared system.
constexpr std::size_t batch_width = SharedKriging::width;

double floored(double variance) {
    return variance < kriging_variance_floor ? kriging_variance_floor : variance;
}

void set_border(KrigingSystem& s, std::size_t n) {
    const auto e = static_cast<Eigen::Index>(n);
    for (Eigen::Index b = 0; b < e; ++b) s.A(e, b) = 1.0;
    s.A(e, e) = 0.0;
    s.f[e] = 1.0;
}

// The system of the n neighbours located in ws.x around t. Systems of up to
// CholeskyKriging::max_size data are factorised by CholeskyKriging, with their data
// values, when it accepts them: true, and ws.quick.cholesky.dual() gives the results.
// The others, and those it refuses, are assembled by assemble_covariances and
// solved by the LDLT exactly as they always were, into s.w: false.
bool solve_system(bool ordinary, const std::vector<std::size_t>& idx, const point& t, const points& data_locs,
                  const std::vector<double>& data, const BatchCovariance& cov, KrigingSystem& s, Workspace& ws) {
    using Factor = Workspace::Factor;
    const std::size_t n = idx.size();
    if (ws.factor != Factor::none && ws.factored == idx) {
        ws.lags.scratch.resize(n);
        cov.from(t, ws.x, 0, n, s.f.data(), ws.lags.scratch.data());
        if (ws.factor == Factor::cholesky) {
            ws.quick.cholesky.substitute(s);
            return true;
        } else {
            if (ordinary) s.f[static_cast<Eigen::Index>(n)] = 1.0;
            s.solve_factored();
        }
        return false;
    }
    ws.factor = Factor::none;
    ws.factored.assign(idx.begin(), idx.end());
    ws.x.resize(n);
    for (std::size_t a = 0; a < n; ++a) ws.x.set(a, data_locs[idx[a]]);
    if (n <= CholeskyKriging::max_size) {
        assemble_quick(s, cov, ws.x, t, ws.quick.pairs, ws.quick.scratch);
        ws.z.resize(n);
        for (std::size_t a = 0; a < n; ++a) ws.z[a] = data[idx[a]];
        if (ws.quick.cholesky.factor(s, n, ordinary, ws.z.data())) {
            ws.factor = Factor::cholesky;
            return true;
        }
    }
    assemble_covariances(s, cov, ws.x, t, ws.lags);
    if (ordinary) set_border(s, n);
    s.solve();
    ws.factor = Factor::ldlt;
    return false;
}

// Solves the waiting targets against the shared system and writes their results.
void flush(Workspace& ws, bool ordinary, double mean, double c0, std::vector<double>& estimates,
           std::vector<double>& variances) {
    const std::size_t count = ws.pending.size();
    if (count == 0) return;
    const SharedKriging& sh = ws.shared;
    sh.forward(ws.batch.data());
    for (std::size_t b = 0; b < count; ++b) {
        double uv, pv, vv;
        sh.products(ws.batch.data(), batch_width, b, uv, pv, vv);
        double estimate, wf;
        if (ordinary) {
            const double mu = (uv - 1.0) / sh.uu();  // the multiplier
            estimate = pv - mu * sh.up();
            wf = (vv - mu * uv) + mu;
        } else {
            estimate = pv + (1.0 - uv) * mean;
            wf = vv;
        }
        const std::int64_t i = ws.pending[b];
        estimates[i] = estimate;
        variances[i] = floored(c0 - wf);
    }
    ws.pending.clear();
    std::fill(ws.batch.begin(), ws.batch.end(), 0.0);  // unused columns stay zero
}

// Queues target t, whose neighbours idx number more than CholeskyKriging::max_size,
// for the shared system of its set; false (nothing queued) when that set is refused.
bool queue_shared(bool ordinary, double mean, double c0, std::int64_t i, const point& t,
                  const std::vector<std::size_t>& idx, const points& data_locs, const std::vector<double>& data,
                  const BatchCovariance& cov, Workspace& ws, std::vector<double>& estimates,
                  std::vector<double>& variances) {
    const std::size_t n = idx.size();
    auto& sorted = ws.sorted;
    if (n == data_locs.size()) {
        // Every datum (a search returns distinct indices).
        sorted.resize(n);
        for (std::size_t a = 0; a < n; ++a) sorted[a] = a;
    } else {
        sorted.assign(idx.begin(), idx.end());
        std::sort(sorted.begin(), sorted.end());
    }
    if (!(ws.shared.valid() && ws.shared.data() == sorted)) {
        if (sorted == ws.refused) return false;
        flush(ws, ordinary, mean, c0, estimates, variances);
        ws.shared_x.resize(n);
        ws.shared_z.resize(n);
        for (std::size_t a = 0; a < n; ++a) {
            ws.shared_x.set(a, data_locs[sorted[a]]);
            ws.shared_z[a] = data[sorted[a]];
        }
        if (!ws.shared.factor(sorted, ws.shared_x, ws.shared_z, cov, ws.column)) {
            ws.refused.swap(sorted);
            return false;
        }
        ws.batch.assign(n * batch_width, 0.0);
    }
    const std::size_t b = ws.pending.size();
    ws.column.resize(2 * n);
    double* c = ws.column.data();
    cov.from(t, ws.shared_x, 0, n, c, c + n);
    for (std::size_t a = 0; a < n; ++a) ws.batch[a * batch_width + b] = c[a];
    ws.pending.push_back(i);
    if (ws.pending.size() == batch_width) flush(ws, ordinary, mean, c0, estimates, variances);
    return true;
}

// A system of its own for target t.
void solve_one(bool ordinary, double mean, double c0, std::int64_t i, const point& t,
           const std::vector<std::size_t>& idx, const points& data_locs, const std::vector<double>& data,
           const BatchCovariance& cov, Workspace& ws, std::vector<double>& estimates,
           std::vector<double>& variances) {
    const std::size_t n = idx.size();
    KrigingSystem& s = ws.systems.get(ordinary ? n + 1 : n);
    double estimate = 0.0, wf = 0.0;
    if (solve_system(ordinary, idx, t, data_locs, data, cov, s, ws)) {
        ws.quick.cholesky.dual(mean, estimate, wf);
        estimates[i] = estimate;
        variances[i] = floored(c0 - wf);
        return;
    }

    for (std::size_t a = 0; a < n; ++a) {
        estimate += s.w[a] * data[idx[a]];
        wf += s.w[a] * s.f[a];
    }
    if (ordinary) {
        wf += s.w[n];  // times f[n] = 1
    } else {
        double sum_w = 0.0;
        for (std::size_t a = 0; a < n; ++a) sum_w += s.w[a];
        estimate += (1.0 - sum_w) * mean;
    }
    estimates[i] = estimate;
    variances[i] = floored(c0 - wf);
}

using result_t = std::tuple<std::vector<double>, std::vector<double>>;

// Ordinary (bordered) system when `ordinary`, simple kriging around `mean` otherwise.
result_t run_kriging(bool ordinary, const points& target_locs, const points& data_locs,
                     const std::vector<double>& data, const std::vector<Covariance>& covs, double mean,
                     const Neighborhood& neighborhood, int max_neighbors, double max_radius,
                     int max_neighbors_octant, int n_threads, const std::vector<int>& dhids, int max_neis_by_dhid) {
    if (data.size() != data_locs.size())
        throw std::invalid_argument("data must hold one value per data location (" + std::to_string(data.size()) +
                                    " values for " + std::to_string(data_locs.size()) + " locations)");
    const std::size_t n_targets = target_locs.size();
    std::vector<double> estimates(n_targets, 0.0), variances(n_targets, 0.0);
    const int nt = check_n_threads(n_threads);
    const BatchCovariance cov(covs);
    const double c0 = cov(point::Zero());
    const NeighborSearch search(data_locs, neighborhood, max_neighbors, max_radius, max_neighbors_octant, dhids,
                                max_neis_by_dhid);

    // Targets go to the threads in blocks, so that a thread can solve runs of targets
    // sharing a system together; results do not depend on the blocks.
    const std::int64_t nt64 = nt, count = static_cast<std::int64_t>(n_targets);
    const std::int64_t block = std::max<std::int64_t>(
        1, std::min<std::int64_t>(static_cast<std::int64_t>(batch_width), count / (4 * nt64)));
    for_each_target<Workspace>((count + block - 1) / block, nt, [&](std::int64_t blk, Workspace& ws) {
        const std::int64_t last = std::min(count, (blk + 1) * block);
        for (std::int64_t i = blk * block; i < last; ++i) {
            const point& t = target_locs[i];
            const std::vector<std::size_t>& idx = search(t, ws.nei);
            const std::size_t n = idx.size();
            if (n == 0) {
                estimates[i] = nan;
                variances[i] = nan;
                continue;
            }
            if (n > CholeskyKriging::max_size &&
                queue_shared(ordinary, mean, c0, i, t, idx, data_locs, data, cov, ws, estimates, variances))
                continue;
            solve_one(ordinary, mean, c0, i, t, idx, data_locs, data, cov, ws, estimates, variances);
        }
        flush(ws, ordinary, mean, c0, estimates, variances);
    });
    return result_t(std::move(estimates), std::move(variances));
}

}  // namespace

result_t compute_ordinary_kriging(const points& target_locs, const points& data_locs, const std::vector<double>& data,
                                  const std::vector<Covariance>& covs, const Neighborhood& neighborhood,
                                  int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                  const std::vector<int>& dhids, int max_neis_by_dhid) {
    return run_kriging(true, target_locs, data_locs, data, covs, 0.0, neighborhood, max_neighbors, max_radius,
                       max_neighbors_octant, n_threads, dhids, max_neis_by_dhid);
}

result_t compute_simple_kriging(const points& target_locs, const points& data_locs, const std::vector<double>& data,
                                const std::vector<Covariance>& covs, double mean, const Neighborhood& neighborhood,
                                int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                const std::vector<int>& dhids, int max_neis_by_dhid) {
    return run_kriging(false, target_locs, data_locs, data, covs, mean, neighborhood, max_neighbors, max_radius,
                       max_neighbors_octant, n_threads, dhids, max_neis_by_dhid);
}

Estimator create_ok_estimator(const std::vector<Covariance>& covs, int max_neighbors, double max_radius,
                              int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid) {
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return std::get<0>(compute_ordinary_kriging(target_locs, data_locs, data, covs, neighborhood, max_neighbors,
                                                    max_radius, max_neighbors_octant, n_threads, dhids,
                                                    max_neis_by_dhid));
    };
}

Estimator create_sk_estimator(const std::vector<Covariance>& covs, double mean, int max_neighbors,
                              double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                              int max_neis_by_dhid) {
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return std::get<0>(compute_simple_kriging(target_locs, data_locs, data, covs, mean, neighborhood,
                                                  max_neighbors, max_radius, max_neighbors_octant, n_threads, dhids,
                                                  max_neis_by_dhid));
    };
}

}  // namespace geovex
