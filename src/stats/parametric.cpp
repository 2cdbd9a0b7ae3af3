// The parametric families. Each factory builds its Boost.Math object once; every
// copy of the returned real_dist shares it read-only, so the members are safe to
// call from many threads.
#include <boost/math/distributions/cauchy.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/extreme_value.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/uniform.hpp>
#include <boost/math/distributions/weibull.hpp>
#include <memory>

#include "stats/distribution.hpp"

namespace geovex {

namespace {

// Boost's default error policy (domain, pole and overflow errors throw), but
// evaluated in double: promoting to long double makes every quantile and CDF
// several times slower for a gain of a few ulps.
using double_policy = boost::math::policies::policy<boost::math::policies::promote_float<false>,
                                                    boost::math::policies::promote_double<false>>;

// Probabilities are kept off the poles so that quantile() stays finite for the
// families with infinite support.
inline double clamp_probability(double p) {
    if (p < 1e-10) p = 1e-10;
    if (p > 0.9999999999) p = 0.9999999999;
    return p;
}

template <class Dist>
real_dist make_parametric(const Dist& d, bool clamp_quantile = true) {
    auto shared = std::make_shared<const Dist>(d);
    real_dist r;
    // The draw goes to the quantile unclamped: a draw of exactly 0 (or 1) at a pole
    // raises Boost's overflow error.
    r.sample = [shared](engine& eng) { return boost::math::quantile(*shared, uniform01(eng)); };
    if (clamp_quantile)
        r.quantile = [shared](double p) { return boost::math::quantile(*shared, clamp_probability(p)); };
    else
        r.quantile = [shared](double p) { return boost::math::quantile(*shared, p); };
    r.cdf = [shared](double x) { return boost::math::cdf(*shared, x); };
    return r;
}

}  // namespace

real_dist student_t_distribution(double n) {
    return make_parametric(boost::math::students_t_distribution<double, double_policy>(n));
}

real_dist fisher_f_distribution(double m, double n) {
    return make_parametric(boost::math::fisher_f_distribution<double, double_policy>(m, n));
}

real_dist cauchy_distribution(double a, double b) {
    return make_parametric(boost::math::cauchy_distribution<double, double_policy>(a, b));
}

real_dist chi_squared_distribution(double k) {
    // No clamping here: 0 maps to 0 and 1 raises, as callers of this family expect.
    return make_parametric(boost::math::chi_squared_distribution<double, double_policy>(k), false);
}

real_dist extreme_value_distribution(double a, double b) {
    return make_parametric(boost::math::extreme_value_distribution<double, double_policy>(a, b));
}

real_dist weibull_distribution(double a, double b) {
    return make_parametric(boost::math::weibull_distribution<double, double_policy>(a, b));
}

real_dist exponential_distribution(double lambda) {
    return make_parametric(boost::math::exponential_distribution<double, double_policy>(lambda));
}

real_dist uniform_distribution(double a, double b) {
    return make_parametric(boost::math::uniform_distribution<double, double_policy>(a, b));
}

real_dist gaussian_distribution(double mean, double std_dev) {
    return make_parametric(boost::math::normal_distribution<double, double_policy>(mean, std_dev));
}

real_dist gamma_distribution(double alpha, double beta) {
    return make_parametric(boost::math::gamma_distribution<double, double_policy>(alpha, beta));
}

real_dist lognormal_distribution(double m, double s) {
    return make_parametric(boost::math::lognormal_distribution<double, double_policy>(m, s));
}

}  // namespace geovex
