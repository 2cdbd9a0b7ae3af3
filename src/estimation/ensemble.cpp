/*
 * Kriges each target once per nearby local covariance model and blends the estimates, or blends
 * one random realisation per model, with weights that fall as the scaled distance to a model's
 * centre grows. Estimation runs validation, optional standardisation, neighbour searches, then per
 * target a fast solve with two fallbacks, and scales the blend back. Simulation first draws one
 * simulator per model from a single seed and then evaluates the blend location by location. The
 * conditional simulation joins both paths: it simulates at data and targets with the same
 * simulators, then kriges the misfit at the data and adds it. Models are matched by index
 * throughout, so centres, errors, covariances and simulators must keep one order.
 */
#include "estimation/ensemble.hpp"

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
#include "estimation/nei_getter.hpp"
#include "estimation/target_loop.hpp"
#include "module/arg_checks.hpp"
#include "module/random.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

void check_data(const points& data_locs, const std::vector<double>& data, const std::string& what) {
    if (data.size() != data_locs.size())
        throw std::invalid_argument(what + ": data must hold one value per data location (" +
                                    std::to_string(data.size()) + " values for " + std::to_string(data_locs.size()) +
                                    " locations)");
}

// Distance of a model's centre from x (world coordinates) times the model's error.
double scaled_distance_of(const LocalCovariances& lc, std::size_t k, const point& x) {
    // The norm is plain Euclidean, whereas the estimation picks its nearest models through the
    // search ellipsoid. An error of 0 makes the result 0 everywhere, so such a model is handled as
    // if each location lay on its centre.
    return (lc.centers[k] - x).norm() * lc.errors[k];
}

// Buffers reused from target to target. Entries of x and z correspond one to one; after grouping
// they hold the merged data and no longer line up with the neighbour indices.
struct EstimationWorkspace {
    NeiBuffer nei;
    SearchBuffer centres;
    PointColumns x;
    SystemLags lags;
    KrigingSystems systems;
    std::vector<double> z;  // the neighbours' values
    QuickKriging quick;
    CoincidentGroups groups;
};

// The blend of the local realisations at one location.
struct SimulationWorkspace {
    // Per model: the realisation's value, its distance weight, and its at-centre weight. For each
    // model at least one of w and m is zero.
    std::vector<double> v, w, m;
};

// Sums p_k · v_k over all models, not just the nearest. Where a weight sum is usable, the squares
// of the p_k add up to 1, so independent realisations of unit variance blend into unit variance.
// Weights 3 and 1 give p = sqrt(0.75) and sqrt(0.25). The square roots need max_weight within 0 to
// 1 when both pools are present.
double blend_at(const point& x, const std::vector<simulator>& sims, const PowerFunction& f, double max_weight,
                const LocalCovariances& lc, SimulationWorkspace& ws) {
    const std::size_t K = lc.size();
    ws.v.resize(K);
    ws.w.resize(K);
    ws.m.resize(K);
    double W = 0.0, M = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        ws.v[k] = sims[k](x);
        const double d = scaled_distance_of(lc, k, x);
        if (d > 1e-20) {
            ws.w[k] = f(1.0 / d);
            ws.m[k] = 0.0;
        } else {
            // On the centre 1/d would blow up, so the model goes into a separate pool that
            // receives the share max_weight as a whole, however many models are in it.
            ws.w[k] = 0.0;
            ws.m[k] = max_weight;
        }
    }
    for (std::size_t k = 0; k < K; ++k) W += ws.w[k];
    for (std::size_t k = 0; k < K; ++k) M += ws.m[k];
    double value = 0.0;
    // With w = 3 and 1, a third model on its centre and max_weight = 0.8, the squared factors are
    // 0.15, 0.05 and 0.8, again summing to 1. If both sums are at most 1e-10, the raw distance
    // weights are used without normalising.
    for (std::size_t k = 0; k < K; ++k) {
        double p;
        if (W > 1e-10 && M > 1e-10)
            p = std::sqrt((ws.w[k] / W) * (1.0 - max_weight) + (ws.m[k] / M) * max_weight);
        else if (W > 1e-10)
            p = std::sqrt(ws.w[k] / W);
        else if (M > 1e-10)
            p = std::sqrt(ws.m[k] / M);
        else
            p = ws.w[k];
        value += p * ws.v[k];
    }
    return value;
}

// Extra simulators are accepted and stay unread, because the blend runs over the number of models.
void check_simulators(const std::vector<simulator>& sims, const LocalCovariances& lc, const std::string& what) {
    if (sims.size() < lc.size())
        throw std::invalid_argument(what + ": " + std::to_string(sims.size()) + " simulators for " +
                                    std::to_string(lc.size()) + " local models");
}

}  // namespace

// Divides by n, not n - 1: the values 1 and 3 give m = 2, s = 1 and become -1 and 1. Callers undo
// it with value · s + m.
Standardized standardize_data(std::vector<double> values) {
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (double v : values) sum += v;
    const double m = sum / n;
    double ss = 0.0;
    for (double v : values) ss += (v - m) * (v - m);
    const double s = std::sqrt(ss / n);
    for (double& v : values) v = (v - m) / s;
    return Standardized{s, m, std::move(values)};
}

// The whole kriging and blending happens in the standardised scale when run_normalization is set,
// so sk_mean is then read in that scale too: 0 stands for the data mean. Targets that are skipped
// keep the NaN the result is filled with.
std::vector<double> ensemble_estimation(const points& target_locs, const points& data_locs,
                                        const std::vector<double>& data, const LocalCovariances& local_covs,
                                        const Ellipsoid& search_ellipsoid, int max_size, double max_distance,
                                        int max_cov_neis, int max_neis_octant, double power_a, double max_weight,
                                        int n_threads, bool run_normalization, const Neighborhood* data_nei,
                                        bool use_sk, double sk_mean, const std::vector<int>& dhids,
                                        int max_neis_by_dhid, const std::string& what) {
    check_data(data_locs, data, what);
    local_covs.check(what);
    // A NaN max_distance finds no neighbour in the radius search and passes unnoticed
    // in the k-nearest one; a power_a that is not finite makes the models' weights NaN.
    require_not_nan(max_distance, what + ": max_distance");
    require_finite(power_a, what + ": power_a");

    // With s = 1 and m = 0 the scaling back at the end changes nothing, so both cases share one
    // path.
    Standardized z = run_normalization ? standardize_data(data) : Standardized{1.0, 0.0, data};
    const int nt = check_n_threads(n_threads);
    std::vector<double> result(target_locs.size(), nan);

    // A neighbourhood given by the caller replaces the one built here for the data; the search
    // ellipsoid still serves the model centres below.
    const Neighborhood data_nb = data_nei ? *data_nei : Neighborhood(data_locs, search_ellipsoid);
    const std::size_t K = local_covs.size();
    const Neighborhood centre_nb = K > 0 ? Neighborhood(local_covs.centers, search_ellipsoid) : Neighborhood();
    // Below 1 means all models. Testing this before the cast keeps a negative value from turning
    // into a huge unsigned one. With K = 5, a limit of 3 gives 3, and 0 or 9 gives 5.
    const std::size_t n_models = max_cov_neis < 1 ? K : std::min(K, static_cast<std::size_t>(max_cov_neis));
    const NeighborSearch search(data_locs, data_nb, max_size, max_distance, max_neis_octant, dhids,
                                max_neis_by_dhid, what);
    const PowerFunction f(power_a);
    // Built once and only read in the loop; covs[k] belongs to centre k, which lets the indices of
    // the centre search address it directly.
    std::vector<BatchCovariance> covs;
    covs.reserve(K);
    for (const auto& c : local_covs.covariances) covs.emplace_back(c);
    if (!use_sk) sk_mean = 0.0;
    const bool ordinary = !use_sk;
    const std::vector<double>& g = z.values;

    for_each_target<EstimationWorkspace>(
        static_cast<std::int64_t>(target_locs.size()), nt, [&](std::int64_t i, EstimationWorkspace& ws) {
            const point& t = target_locs[i];
            const std::vector<std::size_t>& idx = search(t, ws.nei);
            std::size_t q = idx.size();
            // Leaving here keeps the target at NaN, and also avoids searching the centre
            // neighbourhood, which is left default-constructed when there are no models.
            if (q == 0 || n_models == 0) return;
            centre_nb.knn_search(t, n_models, ws.centres);
            ws.x.resize(q);
            ws.z.resize(q);
            for (std::size_t a = 0; a < q; ++a) {
                ws.x.set(a, data_locs[idx[a]]);
                ws.z[a] = g[idx[a]];
            }

            // S1 and W1 gather the models at a distance, S2 and W2 those on whose centre the
            // target lies.
            double S1 = 0.0, W1 = 0.0, S2 = 0.0, W2 = 0.0;
            bool grouped = false;  // the neighbours were looked over for coincident data
            for (std::size_t k : ws.centres.indices) {
                const double d = scaled_distance_of(local_covs, k, t);
                double est = 0.0, wf = 0.0;
                // Ordinary kriging needs one more unknown than there are neighbours, for the
                // condition that the weights sum to 1.
                bool solved = quick_kriging(ws.systems.get(ordinary ? q + 1 : q), ws.quick, covs[k], ws.x,
                                            ws.z.data(), t, ordinary, sk_mean, est, wf);
                // Near copies, which the quick solve always refuses, become one
                // datum of their mean value, for this model and the next ones.
                if (!solved && !grouped) {
                    grouped = true;
                    if (ws.groups.group(idx.data(), q, data_locs, g)) {
                        ws.groups.take(data_locs, ws.x, ws.z);
                        // The system size is taken from q, so it must follow the merged data
                        // before the next solve. Later models of this target start from the
                        // shortened x, z and q, and the flag keeps the grouping from being tried
                        // twice.
                        q = ws.x.size();
                        solved = quick_kriging(ws.systems.get(ordinary ? q + 1 : q), ws.quick, covs[k], ws.x,
                                               ws.z.data(), t, ordinary, sk_mean, est, wf);
                    }
                }
                if (!solved) {
                    // Refused by the quick solve (or too large): the LDLT as always.
                    KrigingSystem& s = ws.systems.get(ordinary ? q + 1 : q);
                    assemble_covariances(s, covs[k], ws.x, t, ws.lags);
                    if (ordinary) {
                        // Row q states that the weights sum to 1, with a zero on the diagonal
                        // because the multiplier has no term of its own.
                        for (std::size_t b = 0; b < q; ++b) s.A(q, b) = 1.0;
                        s.A(q, q) = 0.0;
                        s.f[q] = 1.0;
                    }
                    s.solve();
                    if (ordinary) {
                        // Adds onto est, so it relies on est still being 0 after a refused quick
                        // solve. The loop stops at q, leaving out the multiplier in the last
                        // entry.
                        for (std::size_t a = 0; a < q; ++a) est += s.w[a] * ws.z[a];
                    } else {
                        double sum_w = 0.0, sum_wg = 0.0;
                        for (std::size_t a = 0; a < q; ++a) {
                            sum_w += s.w[a];
                            sum_wg += s.w[a] * ws.z[a];
                        }
                        // The weight the data do not take goes to the known mean. Weights 0.5 and
                        // 0.3 on the values 2 and 1 with a mean of 1 give 0.2 + 1.3 = 1.5.
                        est = (1.0 - sum_w) * sk_mean + sum_wg;
                    }
                }
                if (d > 1e-20) {
                    const double w = f(1.0 / d);
                    S1 += w * est;
                    W1 += w;
                } else {
                    // Each such model adds the same weight, so S2 / W2 is the plain mean of their
                    // estimates. A max_weight of 0 leaves W2 at 0 and drops them.
                    S2 += max_weight * est;
                    W2 += max_weight;
                }
            }
            // Unlike in the simulation, the weights enter linearly. With 2 from the distant
            // models, 4 from those on their centre and max_weight 0.75, e = 2 · 0.25 + 4 · 0.75 =
            // 3.5. If neither sum exceeds 1e-10, the target stays NaN.
            if (W1 > 1e-10) {
                double e = S1 / W1;
                if (W2 > 1e-10) e = e * (1.0 - max_weight) + (S2 / W2) * max_weight;
                result[i] = e * z.s + z.m;
            } else if (W2 > 1e-10) {
                result[i] = (S2 / W2) * z.s + z.m;
            }
        });
    return result;
}

// The returned function holds its own copies of the settings and models, so it may outlive the
// arguments. Mismatched model lists are refused here already, while dhids can only be compared
// with the data at the call. The neighbourhood passed to it must belong to the same data_locs.
Estimator create_ensemble_estimator(const LocalCovariances& local_covs, const Ellipsoid& ellipsoid_search,
                                    int max_neighbors, double max_distance, int max_cov_neis, int max_neis_octant,
                                    double power_a, double max_weight, bool run_normalization, bool use_sk,
                                    double sk_mean, const std::vector<int>& dhids, int max_neis_by_dhid) {
    local_covs.check("EnsembleEstimation");
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return ensemble_estimation(target_locs, data_locs, data, local_covs, ellipsoid_search, max_neighbors,
                                   max_distance, max_cov_neis, max_neis_octant, power_a, max_weight, n_threads,
                                   run_normalization, &neighborhood, use_sk, sk_mean, dhids, max_neis_by_dhid,
                                   "EnsembleEstimation");
    };
}

std::vector<simulator> create_local_simulators(const LocalCovariances& local_covs, const simulator_factory& factory,
                                               int seed) {
    engine eng = make_engine(seed);
    std::vector<simulator> sims;
    sims.reserve(local_covs.size());
    // One draw per model in order: appending a model leaves the seeds of the earlier ones as they
    // were, while inserting or reordering models changes them.
    for (const auto& c : local_covs.covariances) sims.push_back(factory(c, static_cast<std::int32_t>(eng())));
    return sims;
}

// The simulators are shared by the whole loop, so with several threads the same one may be called
// at overlapping times.
std::vector<double> run_ensemble_simulation(const points& locs, const std::vector<simulator>& simulators,
                                            double max_weight, double power_a, const LocalCovariances& local_covs,
                                            int n_threads) {
    local_covs.check("run_ensemble_simulation");
    check_simulators(simulators, local_covs, "run_ensemble_simulation");
    const int nt = check_n_threads(n_threads);
    const PowerFunction f(power_a);
    std::vector<double> result(locs.size(), 0.0);
    for_each_target<SimulationWorkspace>(static_cast<std::int64_t>(locs.size()), nt,
                                         [&](std::int64_t i, SimulationWorkspace& ws) {
                                             result[i] = blend_at(locs[i], simulators, f, max_weight, local_covs, ws);
                                         });
    return result;
}

simulator create_ensemble_simulator(const LocalCovariances& local_covs, const simulator_factory& factory,
                                    double max_weight, double power_a, int seed) {
    local_covs.check("SimulatorGenerator.Ensemble");
    require_finite(power_a, "SimulatorGenerator.Ensemble: power_a");
    // Copies of the returned function share this one constant set of simulators instead of
    // duplicating it, and it lives as long as the last copy.
    auto state = std::make_shared<const std::vector<simulator>>(create_local_simulators(local_covs, factory, seed));
    auto field = std::make_shared<const LocalCovariances>(local_covs);
    const PowerFunction f(power_a);
    // One location at a time, exactly as a one-location run of the loop above.
    return [state, field, f, max_weight](const point& x) {
        // A workspace per call, so that calls share no scratch memory.
        SimulationWorkspace ws;
        return blend_at(x, *state, f, max_weight, *field, ws);
    };
}

std::vector<double> unconditional_ensemble_simulation(const points& locs, const LocalCovariances& local_covs,
                                                      const simulator_factory& factory, double max_weight,
                                                      double power_a, int seed, int n_threads) {
    local_covs.check("unconditional_ensemble_simulation");
    require_finite(power_a, "unconditional_ensemble_simulation: power_a");
    // Drawn after the checks, so refused arguments cost no simulator construction.
    const std::vector<simulator> sims = create_local_simulators(local_covs, factory, seed);
    return run_ensemble_simulation(locs, sims, max_weight, power_a, local_covs, n_threads);
}

std::vector<double> ensemble_simulation(const points& target_locs, const points& data_locs,
                                        const std::vector<double>& data, const LocalCovariances& local_covs,
                                        const Ellipsoid& search_ellipsoid, const simulator_factory& factory,
                                        int max_size, double max_distance, int max_cov_neis, int max_neis_octant,
                                        double power_a, double max_weight, int seed, int n_threads,
                                        const std::vector<int>& dhids, int max_neis_by_dhid) {
    const std::string what = "ensemble_simulation";
    check_data(data_locs, data, what);
    local_covs.check(what);
    // Refused before any simulation runs, as the estimation of the residuals would.
    require_not_nan(max_distance, what + ": max_distance");
    require_finite(power_a, what + ": power_a");
    const Standardized z = standardize_data(data);
    const int nt = check_n_threads(n_threads);
    const std::vector<simulator> sims = create_local_simulators(local_covs, factory, seed);
    // Data and targets must be simulated with the same simulators, otherwise the residuals would
    // belong to a different realisation than the one they correct.
    const std::vector<double> u_data = run_ensemble_simulation(data_locs, sims, max_weight, power_a, local_covs, nt);
    std::vector<double> result = run_ensemble_simulation(target_locs, sims, max_weight, power_a, local_covs, nt);
    std::vector<double> residuals(data.size());
    // With z = 1.2 and a simulated 0.5 the residual is 0.7; where the kriging returns that
    // residual at the data location, the sum there is 0.5 + 0.7 = 1.2, the datum.
    for (std::size_t j = 0; j < residuals.size(); ++j) residuals[j] = z.values[j] - u_data[j];
    // Simple kriging with mean 0 and no second standardisation: as the data's influence fades, the
    // correction tends to 0 and the unconditional value remains.
    const std::vector<double> e =
        ensemble_estimation(target_locs, data_locs, residuals, local_covs, search_ellipsoid, max_size, max_distance,
                            max_cov_neis, max_neis_octant, power_a, max_weight, nt, false, nullptr, true, 0.0, dhids,
                            max_neis_by_dhid, what);
    // A target for which the estimation gave NaN, such as one without data neighbours, becomes NaN
    // here too, although its unconditional value was computed.
    parallel_for(static_cast<std::int64_t>(result.size()), nt, [&](std::int64_t i) { result[i] += e[i]; });
    return result;
}

}  // namespace geovex
