#pragma once
// Arithmetic on the Jet algebra's lists and matrices. Each operation reads its
// operands and returns a new value. The left operand of a list sum or difference
// sets its length, the right operand that of the dot product; the other operand may
// be longer (its extra elements are not read) but never shorter, which is refused
// rather than read past. Reductions accumulate strictly in position order.
#include <cmath>
#include <stdexcept>
#include <string>

#include "algebra/jet_list.hpp"
#include "module/unnamed_refusal.hpp"

namespace geovex {

// The double a scalar stands for: itself, or a Jet's value part.
inline double value_of(double x) { return x; }
inline double value_of(const Jet& x) { return x.a; }

namespace detail_ops {
inline void check_covers(std::size_t have, std::size_t need, const char* which) {
    if (have < need)
        throw unnamed_value_refusal(std::string(which) + " has " + std::to_string(have) +
                                    " elements, fewer than the " + std::to_string(need) + " the operation reads");
}
}  // namespace detail_ops

template <class T>
JetList<T> operator+(const JetList<T>& a, const JetList<T>& b) {
    detail_ops::check_covers(b.size(), a.size(), "the right operand");
    JetList<T> out(a);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

template <class T>
JetList<T> operator-(const JetList<T>& a, const JetList<T>& b) {
    detail_ops::check_covers(b.size(), a.size(), "the right operand");
    JetList<T> out(a);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] - b[i];
    return out;
}

template <class T>
JetList<T> operator*(const JetList<T>& a, const T& k) {
    JetList<T> out(a);
    for (auto& x : out) x = x * k;
    return out;
}

template <class T>
JetList<T> operator/(const JetList<T>& a, const T& k) {
    JetList<T> out(a);
    for (auto& x : out) x = x / k;
    return out;
}

template <class T>
T dot(const JetList<T>& a, const JetList<T>& b) {
    detail_ops::check_covers(a.size(), b.size(), "the left operand");
    T acc = zero_of<T>();
    const T* pa = a.data();
    const T* pb = b.data();
    for (std::size_t i = 0, n = b.size(); i < n; ++i) acc = acc + pa[i] * pb[i];
    return acc;
}

template <class T>
T sum(const JetList<T>& a) {
    T acc = zero_of<T>();
    for (const auto& x : a) acc = acc + x;
    return acc;
}

// Divided by the constant n (for Jets a constant Jet, so the lanes are divided too).
template <class T>
T mean(const JetList<T>& a) {
    return sum(a) / T(static_cast<double>(a.size()));
}

// Population variance (divisor n).
template <class T>
T var(const JetList<T>& a) {
    const T m = mean(a);
    T acc = zero_of<T>();
    for (const auto& x : a) {
        const T d = x - m;
        acc = acc + d * d;
    }
    return acc / T(static_cast<double>(a.size()));
}

template <class T>
T stddev(const JetList<T>& a) {
    using std::sqrt;
    return sqrt(var(a));
}

inline double norm(const JetList<double>& a) {
    double acc = 0.0;
    for (double x : a) acc = acc + x * x;
    return std::sqrt(acc);
}

inline Jet norm(const JetList<Jet>& a) {
    using std::sqrt;
    return sqrt(dot(a, a));
}

template <class T>
JetList<T> normalize(const JetList<T>& a) {
    if (a.empty()) return a;
    return a / norm(a);
}

// Matrices: sums and differences over the overlap of the two shapes, keeping the
// left operand's shape; nothing is densified.
template <class T>
JetMatrix<T> operator+(const JetMatrix<T>& A, const JetMatrix<T>& B) {
    JetMatrix<T> out(A);
    for (std::size_t i = 0; i < out.size() && i < B.size(); ++i)
        for (std::size_t j = 0; j < out[i].size() && j < B[i].size(); ++j) out[i][j] = A[i][j] + B[i][j];
    return out;
}

template <class T>
JetMatrix<T> operator-(const JetMatrix<T>& A, const JetMatrix<T>& B) {
    JetMatrix<T> out(A);
    for (std::size_t i = 0; i < out.size() && i < B.size(); ++i)
        for (std::size_t j = 0; j < out[i].size() && j < B[i].size(); ++j) out[i][j] = A[i][j] - B[i][j];
    return out;
}

template <class T>
JetMatrix<T> operator*(const JetMatrix<T>& A, const T& k) {
    JetMatrix<T> out(A);
    for (auto& row : out) row = row * k;
    return out;
}

template <class T>
JetMatrix<T> operator/(const JetMatrix<T>& A, const T& k) {
    JetMatrix<T> out(A);
    for (auto& row : out) row = row / k;
    return out;
}

// Dense products (defined once per scalar type in jet_ops.cpp: the Jet product is
// costly to compile). Shapes that do not fit raise std::invalid_argument.
template <class T>
JetMatrix<T> operator*(const JetMatrix<T>& A, const JetMatrix<T>& B);
template <class T>
JetList<T> operator*(const JetMatrix<T>& A, const JetList<T>& v);

extern template JetMatrix<double> operator*(const JetMatrix<double>&, const JetMatrix<double>&);
extern template JetMatrix<Jet> operator*(const JetMatrix<Jet>&, const JetMatrix<Jet>&);
extern template JetList<double> operator*(const JetMatrix<double>&, const JetList<double>&);
extern template JetList<Jet> operator*(const JetMatrix<Jet>&, const JetList<Jet>&);

}  // namespace geovex
