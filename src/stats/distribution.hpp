#pragma once
// A univariate distribution as three function objects: a sampler over the
// module's engine, a quantile and a CDF. Light header: no Boost here, so areas
// that only consume distributions do not pay for Boost.Math at compile time.
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "module/random.hpp"

namespace geovex {

struct real_dist {
    std::function<double(engine&)> sample;
    std::function<double(double)> quantile;
    std::function<double(double)> cdf;
};

// Parametric families over Boost.Math. Invalid parameters throw std::domain_error
// (Boost.Math's message) before anything is returned.
real_dist student_t_distribution(double n);
real_dist fisher_f_distribution(double m, double n);
real_dist cauchy_distribution(double a, double b);
real_dist chi_squared_distribution(double k);
real_dist extreme_value_distribution(double a, double b);
real_dist weibull_distribution(double a, double b);
real_dist exponential_distribution(double lambda);
real_dist uniform_distribution(double a, double b);
real_dist gaussian_distribution(double mean = 0.0, double std_dev = 1.0);
real_dist gamma_distribution(double alpha, double beta);
real_dist lognormal_distribution(double m, double s);

// Empirical distribution of weighted data (empty weight: every value weighs 1).
// Throws std::invalid_argument for fewer than two values, NaN values, weights of
// another length than the data, or weights whose sum is 0 or not finite.
real_dist data_distribution(std::vector<double> data, std::vector<double> weight);

// n values drawn in order from one engine seeded with seed.
std::vector<double> simulate_distribution(const real_dist& dist, int n, int seed);
// The same values sorted ascending.
std::vector<double> histogram_distribution(const real_dist& dist, int n, int seed);
// The sorted values and the plotting probabilities 0, 1/n, 2/n, ...
std::tuple<std::vector<double>, std::vector<double>> cdf_distribution(const real_dist& dist, int n, int seed);
// N values in parallel: one engine per thread, each seeded with the next output of a
// master engine seeded with seed; thread t fills the t-th contiguous block. The
// values depend on the resolved thread count as well as on the seed.
std::vector<double> simulate_distribution_parallel(const real_dist& dist, int N, int n_threads, int seed);

}  // namespace geovex
