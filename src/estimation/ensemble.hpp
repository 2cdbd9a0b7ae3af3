#pragma once
// Estimation and simulation with a field of local covariance models. Each target is
// kriged with each of its nearest local models and the estimates are blended by
// inverse-distance weights, the distance from a model's centre scaled by the
// model's error; simulation blends one unconditional realisation per local model
// with the square roots of such weights (unit variance is kept) and conditions the
// blend on the data by ensemble simple kriging of the residuals.
#include <string>
#include <vector>

#include "estimation/estimator.hpp"
#include "estimation/local_covariances.hpp"
#include "estimation/simulators.hpp"
#include "module/types.hpp"
#include "spatial/ellipsoid.hpp"
#include "spatial/neighborhood.hpp"

namespace geovex {

// (population standard deviation, mean, standardised values).
struct Standardized {
    double s;
    double m;
    std::vector<double> values;
};
Standardized standardize_data(std::vector<double> values);

// One estimate per target; NaN without data neighbours or without a usable model
// weight. Throws std::invalid_argument when data, dhids or data_nei do not match
// data_locs, or when local_covs' lists differ in length; `what`, the call made, opens
// the refusals.
std::vector<double> ensemble_estimation(const points& target_locs, const points& data_locs,
                                        const std::vector<double>& data, const LocalCovariances& local_covs,
                                        const Ellipsoid& search_ellipsoid, int max_size, double max_distance,
                                        int max_cov_neis, int max_neis_octant, double power_a, double max_weight,
                                        int n_threads, bool run_normalization, const Neighborhood* data_nei,
                                        bool use_sk, double sk_mean, const std::vector<int>& dhids,
                                        int max_neis_by_dhid, const std::string& what);

Estimator create_ensemble_estimator(const LocalCovariances& local_covs, const Ellipsoid& ellipsoid_search,
                                    int max_neighbors, double max_distance, int max_cov_neis, int max_neis_octant,
                                    double power_a, double max_weight, bool run_normalization, bool use_sk,
                                    double sk_mean, const std::vector<int>& dhids, int max_neis_by_dhid);

// One simulator per local model, in model order, from seeds drawn in order.
std::vector<simulator> create_local_simulators(const LocalCovariances& local_covs, const simulator_factory& factory,
                                               int seed);

std::vector<double> run_ensemble_simulation(const points& locs, const std::vector<simulator>& simulators,
                                            double max_weight, double power_a, const LocalCovariances& local_covs,
                                            int n_threads);

simulator create_ensemble_simulator(const LocalCovariances& local_covs, const simulator_factory& factory,
                                    double max_weight, double power_a, int seed);

std::vector<double> unconditional_ensemble_simulation(const points& locs, const LocalCovariances& local_covs,
                                                      const simulator_factory& factory, double max_weight,
                                                      double power_a, int seed, int n_threads);

// In the standardised scale of the data.
std::vector<double> ensemble_simulation(const points& target_locs, const points& data_locs,
                                        const std::vector<double>& data, const LocalCovariances& local_covs,
                                        const Ellipsoid& search_ellipsoid, const simulator_factory& factory,
                                        int max_size, double max_distance, int max_cov_neis, int max_neis_octant,
                                        double power_a, double max_weight, int seed, int n_threads,
                                        const std::vector<int>& dhids, int max_neis_by_dhid);

}  // namespace geovex
