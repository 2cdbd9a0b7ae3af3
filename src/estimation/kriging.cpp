#include "estimation/kriging.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/coincident.hpp"
#include "estimation/cov_batch.hpp"
#include "estimation/kriging_system.hpp"
#include "estimation/memory_limit.hpp"
#include "estimation/nei_getter.hpp"
#include "estimation/shared_kriging.hpp"
#include "estimation/target_loop.hpp"

namespace geovex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Targets solved together against one shared system.
constexpr std::size_t batch_width = SharedKriging::width;

// What every target of one call reads.
struct Run {
    bool ordinary;
    double mean;  // of simple kriging
    double c0;    // the model's variance
    const points& data_locs;
    const std::vector<double>& data;
    const BatchCovariance& cov;
    int nt;            // threads of the call
    const char* what;  // the call, for its refusals
    std::vector<double>& estimates;
    std::vector<double>& variances;
};

struct Workspace {
    NeiBuffer nei;
    // The data of the last system: the neighbours' locations and values in search
    // order, near copies merged.
    PointColumns x;
    std::vector<double> z;
    CoincidentGroups groups;
    SystemLags lags;
    KrigingSystems systems;
    QuickKriging quick;
    // The neighbours of the last system factorised, its order and how it was
    // factorised: a target with the same neighbours in the same order has the same
    // matrix, so only its right-hand side is built and solved with the kept
    // factorisation.
    std::vector<std::size_t> factored;
    std::size_t order = 0;
    enum class Factor { none, cholesky, ldlt } factor = Factor::none;

    // Systems of more than CholeskyKriging::max_size data: the shared system of the
    // last set met (`key`, the set's indices in increasing order), the last set it
    // refused, and the targets waiting for their batched solve (their covariances
    // with the data in the columns of `batch`).
    SharedKriging shared;
    std::vector<std::size_t> key, sorted, refused;
    std::vector<double> column;
    std::vector<double> batch;
    std::vector<std::int64_t> pending;
};

double floored(double variance) {
    return variance < kriging_variance_floor ? kriging_variance_floor : variance;
}

// Refuses, before it is built, a system of n neighbours of which each thread of the
// call may hold one at once.
void check_thread_systems(double bytes_each, std::size_t n, const Run& run) {
    std::string request = std::string(run.what) + ": kriging systems of " + std::to_string(n) + " neighbours";
    if (run.nt > 1) request += ", one on each of " + std::to_string(run.nt) + " threads,";
    check_fits_in_memory(bytes_each * run.nt, request);
}

// Refuses the one system of every datum that the call's threads share.
void check_every_datum_system(const Run& run) {
    const std::size_t n = run.data_locs.size();
    check_fits_in_memory(SharedKriging::bytes_for(n),
                         std::string(run.what) + ": the kriging system of all " + std::to_string(n) + " data");
}

// What the pivoted LDLT of a system of n data holds: the bordered matrix, and the
// lags, covariances and scratch of its n(n+1)/2 + n covariances.
double ldlt_bytes(std::size_t n) {
    const double e = double(n) + 1.0;
    return 8.0 * (e * e + 4.0 * e + 5.0 * (double(n) * e / 2.0 + double(n)));
}

void set_border(KrigingSystem& s, std::size_t n) {
    const auto e = static_cast<Eigen::Index>(n);
    for (Eigen::Index b = 0; b < e; ++b) s.A(e, b) = 1.0;
    s.A(e, e) = 0.0;
    s.f[e] = 1.0;
}

// Factorises the system of the data of ws.x and ws.z around t with CholeskyKriging:
// true, and ws.quick.cholesky.dual() gives the results, when it accepts it.
bool quick_system(const Run& run, const point& t, Workspace& ws) {
    const std::size_t n = ws.x.size();
    if (n > CholeskyKriging::max_size) return false;
    const std::size_t order = run.ordinary ? n + 1 : n;
    KrigingSystem& s = ws.systems.get(order);
    assemble_quick(s, run.cov, ws.x, t, ws.quick.pairs, ws.quick.scratch);
    if (!ws.quick.cholesky.factor(s, n, run.ordinary, ws.z.data())) return false;
    ws.factor = Workspace::Factor::cholesky;
    ws.order = order;
    return true;
}

// The system of target t's neighbours idx. Systems of up to CholeskyKriging::max_size
// data are factorised by CholeskyKriging, with their data values, when it accepts
// them: true, and ws.quick.cholesky.dual() gives the results. The others, and those
// it refuses, are assembled by assemble_covariances and solved by the LDLT into the
// returned system's w: false. Near copies always make CholeskyKriging refuse,
// so they are looked for only then (or when the system is too large for it), and
// merged: a system without them costs nothing more. ws.x and ws.z hold the data the
// system was built from.
bool solve_system(const Run& run, const std::vector<std::size_t>& idx, const point& t, Workspace& ws,
                  KrigingSystem*& system) {
    using Factor = Workspace::Factor;
    const BatchCovariance& cov = run.cov;
    if (ws.factor != Factor::none && ws.factored == idx) {
        const std::size_t n = ws.x.size();
        KrigingSystem& s = ws.systems.get(ws.order);
        system = &s;
        ws.lags.scratch.resize(n);
        cov.from(t, ws.x, 0, n, s.f.data(), ws.lags.scratch.data());
        if (ws.factor == Factor::cholesky) {
            ws.quick.cholesky.substitute(s);
            return true;
        }
        if (run.ordinary) s.f[static_cast<Eigen::Index>(n)] = 1.0;
        s.solve_factored();
        return false;
    }
    ws.factor = Factor::none;
    ws.factored.assign(idx.begin(), idx.end());
    std::size_t n = idx.size();
    ws.x.resize(n);
    ws.z.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
        ws.x.set(a, run.data_locs[idx[a]]);
        ws.z[a] = run.data[idx[a]];
    }
    if (quick_system(run, t, ws)) {
        system = &ws.systems.get(ws.order);
        return true;
    }
    if (ws.groups.group(idx.data(), n, run.data_locs, run.data)) {
        ws.groups.take(run.data_locs, ws.x, ws.z);
        n = ws.x.size();
        if (quick_system(run, t, ws)) {
            system = &ws.systems.get(ws.order);
            return true;
        }
    }
    ws.order = run.ordinary ? n + 1 : n;
    KrigingSystem& s = ws.systems.get(ws.order);
    system = &s;
    assemble_covariances(s, cov, ws.x, t, ws.lags);
    if (run.ordinary) set_border(s, n);
    s.solve();
    ws.factor = Factor::ldlt;
    return false;
}

// Writes target i's results from the dual products of its column against sh.
void write_dual(const Run& run, const SharedKriging& sh, std::int64_t i, double uv, double pv, double vv) {
    double estimate, wf;
    if (sh.zero()) {
        // The zero model: no weight anywhere, the multiplier's included.
        estimate = run.ordinary ? 0.0 : run.mean;
        wf = 0.0;
    } else if (sh.bordered()) {
        // The factor holds the bordered system itself.
        estimate = pv;
        wf = vv;
    } else if (run.ordinary) {
        const double mu = (uv - 1.0) / sh.uu();  // the multiplier
        estimate = pv - mu * sh.up();
        wf = (vv - mu * uv) + mu;
    } else {
        estimate = pv + (1.0 - uv) * run.mean;
        wf = vv;
    }
    run.estimates[i] = estimate;
    run.variances[i] = floored(run.c0 - wf);
}

// Column b of `batch` (rows of batch_width values) gets the covariances of t with
// the data of sh; `column` is scratch.
void set_column(const Run& run, const SharedKriging& sh, const point& t, std::size_t b, double* batch,
                std::vector<double>& column) {
    const std::size_t n = sh.size();
    column.resize(2 * n);
    double* c = column.data();
    sh.column(run.cov, t, c, c + n);
    for (std::size_t a = 0; a < n; ++a) batch[a * batch_width + b] = c[a];
}

// Solves the waiting targets against the thread's shared system and writes their results.
void flush(const Run& run, Workspace& ws) {
    const std::size_t count = ws.pending.size();
    if (count == 0) return;
    const SharedKriging& sh = ws.shared;
    SoloTeam solo;
    sh.forward(solo, ws.batch.data());
    for (std::size_t b = 0; b < count; ++b) {
        double uv, pv, vv;
        sh.products(ws.batch.data(), b, uv, pv, vv);
        write_dual(run, sh, ws.pending[b], uv, pv, vv);
    }
    ws.pending.clear();
    std::fill(ws.batch.begin(), ws.batch.end(), 0.0);  // unused columns stay zero
}

// Queues target t, whose neighbours idx number more than CholeskyKriging::max_size
// (but not every datum), for the thread's shared system of its set, factorised when
// the set changes (with pivoting where the Cholesky refuses it, as indefinite where it
// is not positive semi-definite); false (nothing queued) when the set is refused even
// so (its covariances are not finite).
bool queue_shared(const Run& run, std::int64_t i, const point& t, const std::vector<std::size_t>& idx,
                  Workspace& ws) {
    const std::size_t n = idx.size();
    auto& sorted = ws.sorted;
    sorted.assign(idx.begin(), idx.end());
    std::sort(sorted.begin(), sorted.end());
    if (!(ws.shared.valid() && ws.key == sorted)) {
        if (sorted == ws.refused) return false;
        flush(run, ws);
        check_thread_systems(SharedKriging::bytes_for(n), n, run);
        // Near copies are merged before: the factor would keep one by rounding.
        const bool merged = ws.groups.group(sorted.data(), n, run.data_locs, run.data);
        naming_allocation(
            [&] { return std::string(run.what) + ": a kriging system of " + std::to_string(n) + " neighbours"; },
            [&] {
                if (merged)
                    ws.shared.assign(ws.groups.members(), run.data_locs, ws.groups.values().data());
                else
                    ws.shared.assign(sorted, run.data_locs, run.data);
                ws.key = sorted;
            });
        SoloTeam solo;
        if (!ws.shared.factor(solo, run.cov, run.ordinary)) {
            ws.refused.swap(sorted);
            return false;
        }
        ws.batch.assign(ws.shared.rows() * batch_width, 0.0);
    }
    const std::size_t b = ws.pending.size();
    set_column(run, ws.shared, t, b, ws.batch.data(), ws.column);
    ws.pending.push_back(i);
    if (ws.pending.size() == batch_width) flush(run, ws);
    return true;
}

// A system of its own for target t.
void solve_one(const Run& run, std::int64_t i, const point& t, const std::vector<std::size_t>& idx,
               Workspace& ws) {
    if (idx.size() > CholeskyKriging::max_size) check_thread_systems(ldlt_bytes(idx.size()), idx.size(), run);
    KrigingSystem* system = nullptr;
    double estimate = 0.0, wf = 0.0;
    if (solve_system(run, idx, t, ws, system)) {
        ws.quick.cholesky.dual(run.mean, estimate, wf);
        run.estimates[i] = estimate;
        run.variances[i] = floored(run.c0 - wf);
        return;
    }

    const KrigingSystem& s = *system;
    const std::size_t n = ws.x.size();
    for (std::size_t a = 0; a < n; ++a) {
        estimate += s.w[a] * ws.z[a];
        wf += s.w[a] * s.f[a];
    }
    if (run.ordinary) {
        wf += s.w[n];  // times f[n] = 1
    } else {
        double sum_w = 0.0;
        for (std::size_t a = 0; a < n; ++a) sum_w += s.w[a];
        estimate += (1.0 - sum_w) * run.mean;
    }
    run.estimates[i] = estimate;
    run.variances[i] = floored(run.c0 - wf);
}

// The targets whose neighbours are every datum (more than CholeskyKriging::max_size
// of them): one system, near copies merged, factorised by the call's threads together
// (with pivoting where the Cholesky refuses it, as indefinite where it is not positive
// semi-definite), then read by all of them for their targets' solves. A system refused
// even so (covariances that are not finite) leaves each target to its own LDLT, as a
// refused set of a moving neighbourhood does.
void krige_every_datum(const Run& run, const std::vector<std::int64_t>& targets, const points& target_locs,
                       const NeighborSearch& search) {
    const std::size_t n = run.data_locs.size();
    check_every_datum_system(run);
    SharedKriging sh;
    naming_allocation([&] { return std::string(run.what) + ": the kriging system of " + std::to_string(n) + " data"; },
                      [&] {
                          std::vector<std::size_t> all(n);
                          for (std::size_t a = 0; a < n; ++a) all[a] = a;
                          CoincidentGroups groups;
                          if (groups.group(all.data(), n, run.data_locs, run.data))
                              sh.assign(groups.members(), run.data_locs, groups.values().data());
                          else
                              sh.assign(all, run.data_locs, run.data);
                      });
    const std::int64_t count = static_cast<std::int64_t>(targets.size());
    const std::int64_t side = static_cast<std::int64_t>(sh.rows() / tiles::T);
    const int team = threads_for(side * (side + 1) / 2 + count, 2, run.nt);
    run_team(team, [&](Team& steps) {
        if (!sh.factor(steps, run.cov, run.ordinary)) return;
        // Each thread an equal share of the targets, in passes of up to
        // `batches_per_pass` batches that read the factor once.
        constexpr std::int64_t batches_per_pass = 8, per_pass = batches_per_pass * batch_width;
        const std::size_t stride = sh.rows() * batch_width;
        std::vector<double> batches, column;
        steps.for_each(steps.size(), [&](std::int64_t share) {
            const auto [begin, end] = block_bounds(count, steps.size(), static_cast<int>(share));
            for (std::int64_t first = begin; first < end; first += per_pass) {
                const std::int64_t last = std::min(end, first + per_pass);
                const std::size_t n_batches = static_cast<std::size_t>((last - first + batch_width - 1) / batch_width);
                batches.assign(n_batches * stride, 0.0);
                for (std::int64_t j = first; j < last; ++j) {
                    const std::size_t b = static_cast<std::size_t>(j - first);
                    set_column(run, sh, target_locs[targets[j]], b % batch_width,
                               batches.data() + b / batch_width * stride, column);
                }
                SoloTeam solo;
                sh.forward(solo, batches.data(), n_batches);
                for (std::int64_t j = first; j < last; ++j) {
                    const std::size_t b = static_cast<std::size_t>(j - first);
                    double uv, pv, vv;
                    sh.products(batches.data() + b / batch_width * stride, b % batch_width, uv, pv, vv);
                    write_dual(run, sh, targets[j], uv, pv, vv);
                }
            }
        });
    });
    if (sh.valid()) return;
    sh = SharedKriging();  // its memory goes back before the LDLTs take theirs
    for_each_target<Workspace>(count, run.nt, [&](std::int64_t j, Workspace& ws) {
        const std::int64_t i = targets[j];
        solve_one(run, i, target_locs[i], search(target_locs[i], ws.nei), ws);
    });
}

using result_t = std::tuple<std::vector<double>, std::vector<double>>;

// Ordinary (bordered) system when `ordinary`, simple kriging around `mean` otherwise.
result_t run_kriging(const char* what, bool ordinary, const points& target_locs, const points& data_locs,
                     const std::vector<double>& data, const std::vector<Covariance>& covs, double mean,
                     const Neighborhood& neighborhood, int max_neighbors, double max_radius,
                     int max_neighbors_octant, int n_threads, const std::vector<int>& dhids, int max_neis_by_dhid) {
    if (data.size() != data_locs.size())
        throw std::invalid_argument(std::string(what) + ": data must hold one value per data location (" +
                                    std::to_string(data.size()) + " values for " + std::to_string(data_locs.size()) +
                                    " locations)");
    const std::size_t n_targets = target_locs.size(), n_data = data_locs.size();
    std::vector<double> estimates(n_targets, 0.0), variances(n_targets, 0.0);
    const int nt = check_n_threads(n_threads);
    const BatchCovariance cov(covs);
    const Run run{ordinary, mean, cov(point::Zero()), data_locs, data, cov, nt, what, estimates, variances};
    const NeighborSearch search(data_locs, neighborhood, max_neighbors, max_radius, max_neighbors_octant, dhids,
                                max_neis_by_dhid, what);
    // A system of every datum too large for memory is refused before any search.
    if (n_data > CholeskyKriging::max_size && n_targets > 0 && search.may_take_every_datum())
        check_every_datum_system(run);

    // Targets go to the threads in blocks, so that a thread can solve runs of targets
    // sharing a system together; results do not depend on the blocks. Those whose
    // neighbours are every datum wait for the one system all threads share.
    std::vector<char> every(n_targets, 0);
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
            if (n > CholeskyKriging::max_size) {
                // A search returns distinct indices: n of them are every datum.
                if (n == n_data) {
                    every[i] = 1;
                    continue;
                }
                if (queue_shared(run, i, t, idx, ws)) continue;
            }
            solve_one(run, i, t, idx, ws);
        }
        flush(run, ws);
    });
    std::vector<std::int64_t> shared;
    for (std::int64_t i = 0; i < count; ++i)
        if (every[i]) shared.push_back(i);
    if (!shared.empty()) krige_every_datum(run, shared, target_locs, search);
    return result_t(std::move(estimates), std::move(variances));
}

}  // namespace

result_t compute_ordinary_kriging(const points& target_locs, const points& data_locs, const std::vector<double>& data,
                                  const std::vector<Covariance>& covs, const Neighborhood& neighborhood,
                                  int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                  const std::vector<int>& dhids, int max_neis_by_dhid) {
    return run_kriging("compute_ordinary_kriging", true, target_locs, data_locs, data, covs, 0.0, neighborhood,
                       max_neighbors, max_radius, max_neighbors_octant, n_threads, dhids, max_neis_by_dhid);
}

result_t compute_simple_kriging(const points& target_locs, const points& data_locs, const std::vector<double>& data,
                                const std::vector<Covariance>& covs, double mean, const Neighborhood& neighborhood,
                                int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                const std::vector<int>& dhids, int max_neis_by_dhid) {
    return run_kriging("compute_simple_kriging", false, target_locs, data_locs, data, covs, mean, neighborhood,
                       max_neighbors, max_radius, max_neighbors_octant, n_threads, dhids, max_neis_by_dhid);
}

Estimator create_ok_estimator(const std::vector<Covariance>& covs, int max_neighbors, double max_radius,
                              int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid) {
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return std::get<0>(run_kriging("OrdinaryKriging", true, target_locs, data_locs, data, covs, 0.0,
                                       neighborhood, max_neighbors, max_radius, max_neighbors_octant, n_threads,
                                       dhids, max_neis_by_dhid));
    };
}

Estimator create_sk_estimator(const std::vector<Covariance>& covs, double mean, int max_neighbors,
                              double max_radius, int max_neighbors_octant, const std::vector<int>& dhids,
                              int max_neis_by_dhid) {
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return std::get<0>(run_kriging("SimpleKriging", false, target_locs, data_locs, data, covs, mean,
                                       neighborhood, max_neighbors, max_radius, max_neighbors_octant, n_threads,
                                       dhids, max_neis_by_dhid));
    };
}

}  // namespace geovex
