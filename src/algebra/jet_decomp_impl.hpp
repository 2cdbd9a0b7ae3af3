/*
 * The dense operations copy their operands into Eigen matrices with to_eigen, compare shapes,
 * compute, and copy a matrix result back row by row with from_eigen. The inverse, solve and both
 * divisions go through dense_inverse, so they share one LU factorisation with partial pivoting and
 * its square-shape check. Row normalisation and the Gram-Schmidt pair stay on lists of rows and
 * use the list operators instead. The bodies are compiled where a source expands
 * GEOVEX_DECOMP_DEFINE for its scalar type.
 */
#pragma once
// Definitions behind jet_decomp.hpp, included by one source per scalar type.
#include "algebra/jet_decomp.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <string>

namespace geovex {

namespace decomp_detail {

inline std::string shape_text(Eigen::Index r, Eigen::Index c) { return std::to_string(r) + "x" + std::to_string(c); }

// Eigen tests shapes only through assertions, which a build with NDEBUG drops, so this check has
// to come before any factorisation.
template <class T>
void check_square(const dense_matrix<T>& a, const char* what) {
    if (a.rows() != a.cols())
        throw std::invalid_argument(std::string(what) + " needs a square matrix, got " + shape_text(a.rows(), a.cols()));
}

// Expects an invertible matrix: partial pivoting makes no rank test, so a singular input raises no
// exception here.
template <class T>
dense_matrix<T> dense_inverse(const dense_matrix<T>& a) {
    check_square(a, "inverse");
    const Eigen::PartialPivLU<dense_matrix<T>> lu(a);
    return lu.inverse();
}

// An empty row gives zero. For Jets the lanes are summed along with the values, so a projection
// divided by this sum also carries the derivative of the divisor.
template <class T>
T sum_of_squares(const JetList<T>& row) {
    T acc = zero_of<T>();
    for (const auto& x : row) acc = acc + x * x;
    return acc;
}

// Gram-Schmidt needs rows of one length, and at least one row.
template <class T>
void check_rows(const JetMatrix<T>& A, const char* what) {
    // Gram-Schmidt does not pass through to_eigen, so the exception for a matrix without rows is
    // raised here with the same type and text.
    if (A.empty()) throw std::out_of_range("invalid vector subscript");
    for (std::size_t i = 1; i < A.size(); ++i)
        if (A[i].size() != A[0].size())
            throw std::invalid_argument(std::string(what) + ": row " + std::to_string(i) + " has " +
                                        std::to_string(A[i].size()) + " elements, row 0 has " +
                                        std::to_string(A[0].size()));
}

}  // namespace decomp_detail
using namespace decomp_detail;

template <class T>
JetMatrix<T> inverse(const JetMatrix<T>& A) {
    return JetMatrix<T>::from_eigen(dense_inverse<T>(A.to_eigen("inverse")));
}

template <class T>
T determinant(const JetMatrix<T>& A) {
    const dense_matrix<T> a = A.to_eigen("determinant");
    // Tested ahead of the square check, which would refuse a shape such as 2x0.
    if (a.cols() == 0) return T(1.0);  // every row empty: the empty product
    check_square(a, "determinant");
    // The determinant is the product of the pivots with the sign of the row swaps: [[0,2],[3,4]]
    // swaps once, has pivots 3 and 2, and gives -6.
    const Eigen::PartialPivLU<dense_matrix<T>> lu(a);
    return lu.determinant();
}

// Short rows are padded before the swap of axes, so [[1,2],[3]] becomes [[1,3],[2,0]]. Rows that
// are all empty give a matrix without rows.
template <class T>
JetMatrix<T> transpose(const JetMatrix<T>& A) {
    const dense_matrix<T> t = A.to_eigen("transpose").transpose();
    return JetMatrix<T>::from_eigen(t);
}

template <class T>
std::tuple<JetList<T>, JetMatrix<T>, JetMatrix<T>> svd(const JetMatrix<T>& A) {
    const dense_matrix<T> a = A.to_eigen("SVD");
    if (a.cols() == 0) {  // rows all empty: no singular values, U the identity, V empty
        const dense_matrix<T> u = dense_matrix<T>::Identity(a.rows(), a.rows());
        return {JetList<T>(), JetMatrix<T>::from_eigen(u), JetMatrix<T>()};
    }
    // Full U and V are square whatever the input: a 2x3 matrix yields 2 singular values, a 2x2 U
    // and a 3x3 V. V is returned untransposed, so the input equals U * S * V^T.
    const Eigen::JacobiSVD<dense_matrix<T>> s(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (s.info() != Eigen::Success)
        throw std::invalid_argument("SVD: the decomposition was not carried out (non-finite input)");
    const dense_vector<T> sv = s.singularValues();
    return {JetList<T>::from_eigen(sv), JetMatrix<T>::from_eigen(s.matrixU()), JetMatrix<T>::from_eigen(s.matrixV())};
}

// Multiplies b from the left by the inverse of A, one solution per column of b: [[2,0],[0,4]] with
// [[2],[4]] gives [[1],[1]].
template <class T>
JetMatrix<T> solve(const JetMatrix<T>& A, const JetMatrix<T>& b) {
    A.require_rows();
    b.require_rows();
    const dense_matrix<T> ad = A.to_eigen("solve");
    const dense_matrix<T> bd = b.to_eigen("solve");
    // A is checked for squareness inside this call, before the length of the right-hand side is
    // compared.
    const dense_matrix<T> inv = dense_inverse<T>(ad);
    if (bd.rows() != inv.cols())
        throw std::invalid_argument("solve: the right-hand side has " + std::to_string(bd.rows()) +
                                    " rows, the matrix is " + shape_text(inv.rows(), inv.cols()));
    const dense_matrix<T> x = dense_product<dense_matrix<T>>(inv, bd);
    return JetMatrix<T>::from_eigen(x);
}

// Computes A * B^-1, the X for which X * B = A. Only B must be square: a 2x3 dividend over a 3x3
// divisor gives 2x3.
template <class T>
JetMatrix<T> operator/(const JetMatrix<T>& A, const JetMatrix<T>& B) {
    A.require_rows();
    B.require_rows();
    const dense_matrix<T> a = A.to_eigen("division by a matrix");
    const dense_matrix<T> b = B.to_eigen("division by a matrix");
    // dense_inverse repeats this test under the name "inverse"; checking first lets the message
    // name the division.
    check_square(b, "division by a matrix");
    if (b.rows() != a.cols())
        throw std::invalid_argument("division by a matrix: the divisor is " + shape_text(b.rows(), b.cols()) +
                                    " but the dividend has " + std::to_string(a.cols()) + " columns");
    const dense_matrix<T> binv = dense_inverse<T>(b);
    const dense_matrix<T> x = dense_product<dense_matrix<T>>(a, binv);
    return JetMatrix<T>::from_eigen(x);
}

// Unlike the division by a matrix, the inverse here is that of the left operand: the result solves
// A * x = v and comes back as rows of one element. [[2,0],[0,4]] / [2,8] gives [[1],[2]].
template <class T>
JetMatrix<T> operator/(const JetMatrix<T>& A, const JetList<T>& v) {
    const dense_matrix<T> a = A.to_eigen("division by a vector");
    check_square(a, "division by a vector");
    if (static_cast<std::size_t>(a.rows()) != v.size())
        throw std::invalid_argument("division by a vector: the matrix is " + shape_text(a.rows(), a.cols()) +
                                    " but the vector has " + std::to_string(v.size()) + " elements");
    const dense_matrix<T> inv = dense_inverse<T>(a);
    const dense_matrix<T> x = dense_product<dense_matrix<T>>(inv, v.to_eigen());
    return JetMatrix<T>::from_eigen(x);
}

// Padding zeros add nothing to the sum, so short rows count with their own elements only; [[3,4]]
// accumulates 25 and returns 5.
template <class T>
T frobenius_norm(const JetMatrix<T>& A) {
    using std::sqrt;
    const dense_matrix<T> a = A.to_eigen("norm");
    T acc = zero_of<T>();
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j) acc = acc + a(i, j) * a(i, j);
    return sqrt(acc);
}

template <class T>
JetList<T> normalize_row(const JetList<T>& row) {
    using std::sqrt;
    if (row.empty()) return row;
    return row / sqrt(dot(row, row));
}

template <class T>
JetMatrix<T> normalize_rows(const JetMatrix<T>& A) {
    JetMatrix<T> out(A);
    for (auto& row : out) row = normalize_row(row);
    return out;
}

// Each row loses its projections on the rows before it, without being scaled. For [2,0] and [3,4]:
// q[0] = 4, d = 6, and the second row becomes [3,4] - [12,0] / 4 = [0,4].
template <class T>
JetMatrix<T> orthogonalize(const JetMatrix<T>& A) {
    check_rows(A, "orthogonalize");
    JetMatrix<T> R(A);
    std::vector<T> q(R.size(), zero_of<T>());
    // q[k] is the squared length of row k once that row is finished; later rows divide by it, so
    // it must be filled before they are reduced.
    q[0] = sum_of_squares(R[0]);
    for (std::size_t j = 1; j < R.size(); ++j) {
        for (std::size_t k = 0; k < j; ++k) {
            // The dot product reads row j as already reduced by the rows before k, not the
            // original row of A.
            T d = zero_of<T>();
            for (std::size_t e = 0; e < R[k].size(); ++e) d = d + R[j][e] * R[k][e];
            const double dv = value_of(d);
            // Projections with |d| up to 1e-5 are skipped, lanes included. This also keeps a row
            // reduced to exactly zero, such as a duplicate of [2,0], from becoming a divisor: its
            // d is 0, so its q of 0 is not used.
            if (dv * dv > 1e-10) R[j] = R[j] - (R[k] * d) / q[k];
        }
        q[j] = sum_of_squares(R[j]);
    }
    return R;
}

template <class T>
JetMatrix<T> orthonormalize(const JetMatrix<T>& A) {
    using std::sqrt;
    // orthogonalize makes the same check, but under its own name; doing it here gives the message
    // the caller's operation.
    check_rows(A, "orthonormalize");
    JetMatrix<T> R = orthogonalize(A);
    for (auto& row : R) row = row / sqrt(dot(row, row));
    return R;
}

// Expanded inside namespace geovex, once per scalar type. The list must match the extern
// declarations in jet_decomp.hpp: an entry declared there but absent here leaves its callers
// without a definition at link time.
#define GEOVEX_DECOMP_DEFINE(T)                                                            \
    template JetMatrix<T> inverse(const JetMatrix<T>&);                                    \
    template T determinant(const JetMatrix<T>&);                                           \
    template JetMatrix<T> transpose(const JetMatrix<T>&);                                  \
    template std::tuple<JetList<T>, JetMatrix<T>, JetMatrix<T>> svd(const JetMatrix<T>&);  \
    template JetMatrix<T> solve(const JetMatrix<T>&, const JetMatrix<T>&);                 \
    template JetMatrix<T> operator/(const JetMatrix<T>&, const JetMatrix<T>&);             \
    template JetMatrix<T> operator/(const JetMatrix<T>&, const JetList<T>&);               \
    template T frobenius_norm(const JetMatrix<T>&);                                        \
    template JetList<T> normalize_row(const JetList<T>&);                                  \
    template JetMatrix<T> normalize_rows(const JetMatrix<T>&);                             \
    template JetMatrix<T> orthogonalize(const JetMatrix<T>&);                              \
    template JetMatrix<T> orthonormalize(const JetMatrix<T>&);

}  // namespace geovex
