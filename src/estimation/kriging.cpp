#include "estimation/kriging.hpp"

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
    SystemLags lags;
    KrigingSystems systems;
};

double floored(double variance) {
    return variance < kriging_variance_floor ? kriging_variance_floor : variance;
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

    for_each_target<Workspace>(static_cast<std::int64_t>(n_targets), nt, [&](std::int64_t i, Workspace& ws) {
        const point& t = target_locs[i];
        const std::vector<std::size_t>& idx = search(t, ws.nei);
        const std::size_t n = idx.size();
        if (n == 0) {
            estimates[i] = nan;
            variances[i] = nan;
            return;
        }
        ws.x.resize(n);
        for (std::size_t a = 0; a < n; ++a) ws.x.set(a, data_locs[idx[a]]);

        KrigingSystem& s = ws.systems.get(ordinary ? n + 1 : n);
        assemble_covariances(s, cov, ws.x, t, ws.lags);
        if (ordinary) {
            for (std::size_t b = 0; b < n; ++b) s.A(n, b) = 1.0;
            s.A(n, n) = 0.0;
            s.f[n] = 1.0;
        }
        s.solve();

        double estimate = 0.0, wf = 0.0;
        for (std::size_t a = 0; a < n; ++a) {
            estimate += s.w[a] * data[idx[a]];
            wf += s.w[a] * s.f[a];
        }
        if (ordinary) {
            wf += s.w[n] * s.f[n];
        } else {
            double sum_w = 0.0;
            for (std::size_t a = 0; a < n; ++a) sum_w += s.w[a];
            estimate += (1.0 - sum_w) * mean;
        }
        estimates[i] = estimate;
        variances[i] = floored(c0 - wf);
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
