/*
 * Estimates each target as a weighted mean of nearby data, the weight falling with distance or
 * with 1 - covariance. Both `idw_estimation` overloads pass a weighing lambda to `run_idw`, which
 * checks the sizes, builds one neighbour search and handles the targets on `nt` threads. Each
 * target gathers its neighbours into an `IdwSums`, whose `estimate` blends ordinary and coincident
 * data. The `create_idw_estimator` factories bind the settings into an `Estimator` that runs the
 * matching overload later.
 */
#include "estimation/idw.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "covariance/covariance_computer.hpp"
#include "estimation/nei_getter.hpp"
#include "estimation/target_loop.hpp"

namespace geovex {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Sums of one target: s = Σ w·z and sw = Σ w over the weighted data, cs and cw
// over the coincident ones (each weighted max_weight).
struct IdwSums {
    double s = 0.0, sw = 0.0, cs = 0.0, cw = 0.0;

    void coincident(double max_weight, double z) {
        cw += max_weight;
        cs += max_weight * z;
    }
    void weighted(double w, double z) {
        s += w * z;
        sw += w;
    }
    // Blends the two means. With max_weight 0.8, coincident values 4 and 6 give cw = 1.6, cs = 8
    // and m = 5; if the other neighbours average 2, the result is 0.2 * 2 + 0.8 * 5 = 4.4. Several
    // coincident data thus share max_weight rather than each taking it. A max_weight of 0 leaves
    // cw at 0, so coincident data drop out.
    double estimate(double max_weight) const {
        if (std::abs(sw) > 1e-30 && std::abs(cw) < 1e-30) return s / sw;
        if (std::abs(cw) > 1e-30) {
            const double m = cs / cw;
            if (std::abs(sw) < 1e-30) return m;
            return (1.0 - max_weight) * (s / sw) + max_weight * m;
        }
        // Neither sum holds any usable weight, so there is nothing to divide by.
        return nan;
    }
};

double length(const point& h) { return std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]); }

void check_data(const points& data_locs, const std::vector<double>& data, const std::string& what) {
    // The search returns indices into data_locs that are used on data as well, so a shorter data
    // vector would be read past its end.
    if (data.size() != data_locs.size())
        throw std::invalid_argument(what + ": data must hold one value per data location (" +
                                    std::to_string(data.size()) + " values for " + std::to_string(data_locs.size()) +
                                    " locations)");
}

// `weigh(p, t, z, sums)` adds one datum; the loop around it is shared by both forms.
template <class Weigh>
std::vector<double> run_idw(const points& target_locs, const points& data_locs, const std::vector<double>& data,
                            double max_weight, const Neighborhood& neighborhood, int max_neighbors,
                            double max_radius, int max_neighbors_octant, int n_threads,
                            const std::vector<int>& dhids, int max_neis_by_dhid, const std::string& what,
                            const Weigh& weigh) {
    check_data(data_locs, data, what);
    std::vector<double> result(target_locs.size(), nan);
    const int nt = check_n_threads(n_threads);
    const NeighborSearch search(data_locs, neighborhood, max_neighbors, max_radius, max_neighbors_octant, dhids,
                                max_neis_by_dhid, what);
    // Every target writes only its own result[i], so the threads need no lock; the search is
    // shared and gets its working memory through buf.
    for_each_target<NeiBuffer>(static_cast<std::int64_t>(target_locs.size()), nt, [&](std::int64_t i, NeiBuffer& buf) {
        const point& t = target_locs[i];
        const std::vector<std::size_t>& idx = search(t, buf);
        if (idx.empty()) {
            result[i] = nan;
        } else if (idx.size() == 1) {
            // A lone neighbour is returned as it is, however far away. Skipping the sums also
            // keeps a lone coincident datum when max_weight is 0, where `estimate` would give NaN.
            result[i] = data[idx[0]];
        } else {
            IdwSums sums;
            for (std::size_t k : idx) weigh(data_locs[k], t, data[k], sums);
            result[i] = sums.estimate(max_weight);
        }
    });
    return result;
}

}  // namespace

std::vector<double> idw_estimation(const points& target_locs, const points& data_locs,
                                   const std::vector<double>& data, double power_a, double max_weight,
                                   const Neighborhood& neighborhood, int max_neighbors, double max_radius,
                                   int max_neighbors_octant, int n_threads, const std::vector<int>& dhids,
                                   int max_neis_by_dhid, const std::string& what) {
    return run_idw(target_locs, data_locs, data, max_weight, neighborhood, max_neighbors, max_radius,
                   max_neighbors_octant, n_threads, dhids, max_neis_by_dhid, what,
                   [&](const point& p, const point& t, double z, IdwSums& sums) {
                       // Distances 1 and 2 with power_a = 2 give weights 1 and 0.25, so values 10
                       // and 20 average to (10 + 5) / 1.25 = 12. The test on d keeps a zero
                       // distance out of the division.
                       const double d = length(p - t);
                       if (d < 1e-30)
                           sums.coincident(max_weight, z);
                       else
                           sums.weighted(1.0 / std::pow(d, power_a), z);
                   });
}

std::vector<double> idw_estimation(const points& target_locs, const points& data_locs,
                                   const std::vector<double>& data, const std::vector<Covariance>& covs,
                                   double power_a, double max_weight, const Neighborhood& neighborhood,
                                   int max_neighbors, double max_radius, int max_neighbors_octant, int n_threads,
                                   const std::vector<int>& dhids, int max_neis_by_dhid, const std::string& what) {
    // Built once and captured by reference; the references stay valid because `run_idw` finishes
    // its loop before it returns.
    const CovarianceComputer cov(covs, -1);
    const PowerFunction f(power_a);
    return run_idw(target_locs, data_locs, data, max_weight, neighborhood, max_neighbors, max_radius,
                   max_neighbors_octant, n_threads, dhids, max_neis_by_dhid, what,
                   [&](const point& p, const point& t, double z, IdwSums& sums) {
                       const point h = p - t;
                       // The negated comparison also catches a NaN length, which `length(h) <=
                       // 1e-30` would let through.
                       if (!(length(h) > 1e-30)) {
                           sums.coincident(max_weight, z);
                           return;
                       }
                       // A lag whose covariance reaches 1 (or exceeds it, under a
                       // total sill above 1) would get an infinite, negative or NaN
                       // weight: it counts as coincident instead.
                       const double g = 1.0 - cov(h);
                       // A covariance of 0.75 gives g = 0.25, and with power_a = 2 the weight is 1
                       // / 0.0625 = 16.
                       if (g <= idw_coincidence_tolerance)
                           sums.coincident(max_weight, z);
                       else
                           sums.weighted(1.0 / f(g), z);
                   });
}

Estimator create_idw_estimator(double power_a, double max_weight, int max_neighbors, double max_radius,
                               int max_neighbors_octant, const std::vector<int>& dhids, int max_neis_by_dhid) {
    // Captured by value, dhids included, so the estimator can outlive the arguments of this call.
    // The data arrive only when it runs, so a dhids vector that does not match them is refused
    // then, not here.
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return idw_estimation(target_locs, data_locs, data, power_a, max_weight, neighborhood, max_neighbors,
                              max_radius, max_neighbors_octant, n_threads, dhids, max_neis_by_dhid, "IDW");
    };
}

Estimator create_idw_estimator(const std::vector<Covariance>& covs, double power_a, double max_weight,
                               int max_neighbors, double max_radius, int max_neighbors_octant,
                               const std::vector<int>& dhids, int max_neis_by_dhid) {
    // The covariance list is copied too; each run builds its own `CovarianceComputer` from that
    // copy.
    return [=](const points& target_locs, const Neighborhood& neighborhood, const points& data_locs,
               const std::vector<double>& data, int n_threads) {
        return idw_estimation(target_locs, data_locs, data, covs, power_a, max_weight, neighborhood,
                              max_neighbors, max_radius, max_neighbors_octant, n_threads, dhids,
                              max_neis_by_dhid, "IDW");
    };
}

}  // namespace geovex
