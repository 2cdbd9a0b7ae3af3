// The dense products of the Jet algebra, compiled once per scalar type.
#include "algebra/jet_ops.hpp"

#include <Eigen/Dense>

namespace geovex {

// Operands are padded to the length of their own row 0 before multiplying, so [[1,2],[3]] *
// [[1],[1]] gives [[3],[3]].
template <class T>
JetMatrix<T> operator*(const JetMatrix<T>& A, const JetMatrix<T>& B) {
    A.require_rows();
    B.require_rows();
    const dense_matrix<T> a = A.to_eigen("matrix product");
    const dense_matrix<T> b = B.to_eigen("matrix product");
    // Must precede the product, since Eigen only asserts that inner dimensions agree.
    if (a.cols() != b.rows())
        throw std::invalid_argument("matrix product: the left matrix has " + std::to_string(a.cols()) +
                                    " columns but the right one " + std::to_string(b.rows()) + " rows");
    const dense_matrix<T> p = dense_product<dense_matrix<T>>(a, b);
    return JetMatrix<T>::from_eigen(p);
}

// The vector is not padded: its length must equal that of the matrix's row 0. The result has one
// element per matrix row.
template <class T>
JetList<T> operator*(const JetMatrix<T>& A, const JetList<T>& v) {
    const dense_matrix<T> a = A.to_eigen("matrix-vector product");
    if (static_cast<std::size_t>(a.cols()) != v.size())
        throw std::invalid_argument("matrix-vector product: the matrix has " + std::to_string(a.cols()) +
                                    " columns but the vector " + std::to_string(v.size()) + " elements");
    const dense_vector<T> y = dense_product<dense_vector<T>>(a, v.to_eigen());
    return JetList<T>::from_eigen(y);
}

// These four match the extern declarations in the header. As the bodies are visible only here,
// another scalar type needs its own instantiations in this source.
template JetMatrix<double> operator*(const JetMatrix<double>&, const JetMatrix<double>&);
template JetMatrix<Jet> operator*(const JetMatrix<Jet>&, const JetMatrix<Jet>&);
template JetList<double> operator*(const JetMatrix<double>&, const JetList<double>&);
template JetList<Jet> operator*(const JetMatrix<Jet>&, const JetList<Jet>&);

}  // namespace geovex
