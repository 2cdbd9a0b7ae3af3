// The empirical distribution: linear interpolation between sorted values for the
// quantile and the CDF, and a sampler that draws between neighbouring midpoints.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "stats/distribution.hpp"

namespace geovex {

namespace {

struct EmpiricalTable {
    std::vector<double> v;    // values, ascending
    std::vector<double> cum;  // normalised weight strictly below each value
};

// The quantile and the CDF interpolate the same table linearly, so on every interval
// each is the inverse of the other to rounding: a chain of normal-score steps relies
// on it to come back to its data. The lower-bound searches leave the argument in
// (lower, upper] of its interval, so a width is zero only where arithmetic flushes a
// tiny difference to zero; 1e-12 then stands in for it rather than divide by zero.
double guarded_width(double w) { return w != 0.0 ? w : 1e-12; }

double empirical_quantile(const EmpiricalTable& t, double p) {
    const auto& v = t.v;
    const auto& cum = t.cum;
    const std::size_t n = v.size();
    if (p < 1e-10) return v[0];
    if (p > 0.9999999999) return v[n - 1];
    const std::size_t e = std::lower_bound(cum.begin(), cum.end(), p) - cum.begin();
    if (e == n) return v[n - 1];
    if (e == 0) return v[0];
    return v[e - 1] + ((v[e] - v[e - 1]) / guarded_width(cum[e] - cum[e - 1])) * (p - cum[e - 1]);
}

double empirical_cdf(const EmpiricalTable& t, double x) {
    const auto& v = t.v;
    const auto& cum = t.cum;
    const std::size_t n = v.size();
    const std::size_t k = std::lower_bound(v.begin(), v.end(), x) - v.begin();
    if (k == n) return cum[n - 1];
    if (k == 0) return cum[0];
    return cum[k - 1] + ((cum[k] - cum[k - 1]) / guarded_width(v[k] - v[k - 1])) * (x - v[k - 1]);
}

double empirical_sample(const EmpiricalTable& t, engine& eng) {
    const auto& v = t.v;
    const auto& cum = t.cum;
    const std::size_t n = v.size();
    const double u1 = uniform01(eng);
    const std::size_t k = std::lower_bound(cum.begin(), cum.end(), u1) - cum.begin();
    if (k == n) return v[n - 1];
    const double u2 = uniform01(eng);
    const double u3 = uniform01(eng);
    const double s = u3 + u2;
    const double a = u2 / s, b = u3 / s;
    if (k == 0) return b * v[1] + a * v[0];
    if (k == n - 1) return a * v[n - 2] + b * v[n - 1];
    return (b * (v[k] + v[k + 1]) + a * (v[k] + v[k - 1])) * 0.5;
}

}  // namespace

real_dist data_distribution(std::vector<double> data, std::vector<double> weight) {
    const std::size_t n = data.size();
    if (n < 2) throw std::invalid_argument("Data must have at least 2 elements");
    if (weight.empty()) weight.assign(n, 1.0);
    if (weight.size() != n)
        throw std::invalid_argument("data_distribution: weight must be empty or have one entry per data value");
    for (double x : data)
        if (std::isnan(x)) throw std::invalid_argument("data_distribution: data must not contain NaN");

    bool sorted = true;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (data[i] > data[i + 1]) {
            sorted = false;
            break;
        }
    }
    if (!sorted) {
        // Equal values keep their input order, and each weight moves with its value.
        std::vector<std::pair<double, std::size_t>> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = {data[i], i};
        std::sort(order.begin(), order.end());
        std::vector<double> w(n);
        for (std::size_t i = 0; i < n; ++i) {
            data[i] = order[i].first;
            w[i] = weight[order[i].second];
        }
        weight.swap(w);
    }

    double s = 0.0;
    for (double w : weight) s += w;
    if (s == 0.0 || !std::isfinite(s))
        throw std::invalid_argument("data_distribution: the sum of the weights must be finite and not zero");
    for (double& w : weight) w /= s;

    auto table = std::make_shared<EmpiricalTable>();
    table->v = std::move(data);
    table->cum.assign(n, 0.0);
    double d = weight[0];
    for (std::size_t j = 1; j < n; ++j) {
        table->cum[j] = d;
        d += weight[j];
    }
    table->cum[0] = 0.0;

    std::shared_ptr<const EmpiricalTable> t = std::move(table);
    real_dist r;
    r.sample = [t](engine& eng) { return empirical_sample(*t, eng); };
    r.quantile = [t](double p) { return empirical_quantile(*t, p); };
    r.cdf = [t](double x) { return empirical_cdf(*t, x); };
    return r;
}

}  // namespace geovex
