#pragma once
// The algebra's named scalar functions, each one formula written once for double
// and for Jet (whose elementary functions carry the derivative lanes), and the
// element-wise application of a function to lists and matrices.
#include <cmath>
#include <utility>
#include <vector>

#include "algebra/jet_ops.hpp"

namespace geovex {
namespace elementwise {

using std::abs;
using std::acos;
using std::asin;
using std::atan;
using std::cos;
using std::cosh;
using std::exp;
using std::log;
using std::log10;
using std::log2;
using std::sin;
using std::sinh;
using std::sqrt;
using std::tan;
using std::tanh;

template <class T> T f_sin(const T& x) { return sin(x); }
template <class T> T f_cos(const T& x) { return cos(x); }
template <class T> T f_tan(const T& x) { return tan(x); }
template <class T> T f_log(const T& x) { return log(x); }
template <class T> T f_log10(const T& x) { return log10(x); }
template <class T> T f_log2(const T& x) { return log2(x); }
template <class T> T f_exp(const T& x) { return exp(x); }
template <class T> T f_asin(const T& x) { return asin(x); }
template <class T> T f_acos(const T& x) { return acos(x); }
template <class T> T f_atan(const T& x) { return atan(x); }
template <class T> T f_tanh(const T& x) { return tanh(x); }
template <class T> T f_sinh(const T& x) { return sinh(x); }
template <class T> T f_cosh(const T& x) { return cosh(x); }
// Covariance kernels of a lag already divided by the practical range. Above 1 the
// spherical model is exactly zero, lanes included; below 0 it keeps the polynomial.
template <class T> T f_spherical(const T& x) {
    if (value_of(x) > 1.0) return zero_of<T>();
    return (T(1.0) - 1.5 * x) + 0.5 * x * x * x;
}
template <class T> T f_gaussian(const T& x) { return exp(-3.0 * x * x); }
template <class T> T f_exponential(const T& x) { return exp(-3.0 * x); }
template <class T> T f_sqrt(const T& x) { return sqrt(x); }
template <class T> T f_pow2(const T& x) { return x * x; }
template <class T> T f_pow3(const T& x) { return x * x * x; }
template <class T> T f_abs(const T& x) { return abs(x); }
template <class T> T f_sigmoid(const T& x) { return T(1.0) / (exp(-x) + 1.0); }

template <class T>
using function = T (*)(const T&);

// The 22 entries; `ln` is the same function as `log`.
template <class T>
std::vector<std::pair<const char*, function<T>>> table() {
    return {{"sin", &f_sin<T>},
            {"cos", &f_cos<T>},
            {"tan", &f_tan<T>},
            {"log", &f_log<T>},
            {"ln", &f_log<T>},
            {"log10", &f_log10<T>},
            {"log2", &f_log2<T>},
            {"exp", &f_exp<T>},
            {"asin", &f_asin<T>},
            {"acos", &f_acos<T>},
            {"atan", &f_atan<T>},
            {"tanh", &f_tanh<T>},
            {"sinh", &f_sinh<T>},
            {"cosh", &f_cosh<T>},
            {"spherical", &f_spherical<T>},
            {"gaussian", &f_gaussian<T>},
            {"exponential", &f_exponential<T>},
            {"sqrt", &f_sqrt<T>},
            {"pow2", &f_pow2<T>},
            {"pow3", &f_pow3<T>},
            {"abs", &f_abs<T>},
            {"sigmoid", &f_sigmoid<T>}};
}

// f applied in order to every element of a copy.
template <class T, class F>
JetList<T> apply_each(const JetList<T>& v, F&& f) {
    JetList<T> out(v);
    for (auto& x : out) x = f(static_cast<const T&>(x));
    return out;
}

template <class T, class F>
JetMatrix<T> apply_each(const JetMatrix<T>& m, F&& f) {
    JetMatrix<T> out(m);
    for (auto& row : out) row = apply_each(row, f);
    return out;
}

}  // namespace elementwise
}  // namespace geovex
