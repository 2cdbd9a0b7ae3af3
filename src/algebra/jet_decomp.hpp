#pragma once
// Linear algebra on the Jet algebra's matrices: inverse, determinant, transpose, SVD,
// solve, the divisions by a matrix and by a vector, the Frobenius norm, row
// normalisation and Gram-Schmidt. Each works on its own dense copy (the Gram-Schmidt
// pair on copies of the rows) and returns new values. For Jets every step carries the
// derivative lanes while pivots and tolerances look at the value parts. Defined once
// per scalar type in jet_decomp.cpp.
#include <tuple>

#include "algebra/jet_ops.hpp"

namespace geovex {

// Dense operations refuse shapes they cannot use with std::invalid_argument; a matrix
// without rows keeps the dense copy's std::out_of_range "invalid vector subscript".
template <class T> JetMatrix<T> inverse(const JetMatrix<T>& A);
template <class T> T determinant(const JetMatrix<T>& A);
template <class T> JetMatrix<T> transpose(const JetMatrix<T>& A);
// (singular values, full U, full V); std::invalid_argument when the decomposition
// is not carried out (non-finite input).
template <class T> std::tuple<JetList<T>, JetMatrix<T>, JetMatrix<T>> svd(const JetMatrix<T>& A);
template <class T> JetMatrix<T> solve(const JetMatrix<T>& A, const JetMatrix<T>& b);
template <class T> JetMatrix<T> operator/(const JetMatrix<T>& A, const JetMatrix<T>& B);
template <class T> JetMatrix<T> operator/(const JetMatrix<T>& A, const JetList<T>& v);
template <class T> T frobenius_norm(const JetMatrix<T>& A);
template <class T> JetList<T> normalize_row(const JetList<T>& row);
template <class T> JetMatrix<T> normalize_rows(const JetMatrix<T>& A);
template <class T> JetMatrix<T> orthogonalize(const JetMatrix<T>& A);
template <class T> JetMatrix<T> orthonormalize(const JetMatrix<T>& A);

#define GEOVEX_DECOMP_DECLARE(T)                                                                  \
    extern template JetMatrix<T> inverse(const JetMatrix<T>&);                                    \
    extern template T determinant(const JetMatrix<T>&);                                           \
    extern template JetMatrix<T> transpose(const JetMatrix<T>&);                                  \
    extern template std::tuple<JetList<T>, JetMatrix<T>, JetMatrix<T>> svd(const JetMatrix<T>&);  \
    extern template JetMatrix<T> solve(const JetMatrix<T>&, const JetMatrix<T>&);                 \
    extern template JetMatrix<T> operator/(const JetMatrix<T>&, const JetMatrix<T>&);             \
    extern template JetMatrix<T> operator/(const JetMatrix<T>&, const JetList<T>&);               \
    extern template T frobenius_norm(const JetMatrix<T>&);                                        \
    extern template JetList<T> normalize_row(const JetList<T>&);                                  \
    extern template JetMatrix<T> normalize_rows(const JetMatrix<T>&);                             \
    extern template JetMatrix<T> orthogonalize(const JetMatrix<T>&);                              \
    extern template JetMatrix<T> orthonormalize(const JetMatrix<T>&);
GEOVEX_DECOMP_DECLARE(double)
GEOVEX_DECOMP_DECLARE(Jet)
#undef GEOVEX_DECOMP_DECLARE

}  // namespace geovex
