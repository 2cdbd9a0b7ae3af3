#pragma once
// Arithmetic builders of the expression trees. Each takes an expression as its left
// operand and an expression, a constant list or a constant scalar as its right one,
// checks the operands' kinds now, and returns a new Transformation whose closure
// combines the operands' fresh values at every evaluation. Building evaluates nothing.
#include <memory>
#include <stdexcept>
#include <utility>

#include "algebra/jet_ops.hpp"
#include "ast/ast.hpp"

namespace geovex {

enum class ast_op { add, sub, mul, div };

template <class T>
struct ast_ops {
    using N = ast_nodes<T>;
    using vector_type = JetList<T>;
    using ExpressionPtr = typename N::ExpressionPtr;
    using TransformationPtr = typename N::TransformationPtr;

    static TransformationPtr add(const ExpressionPtr& a, const ExpressionPtr& b);
    static TransformationPtr sub(const ExpressionPtr& a, const ExpressionPtr& b);
    static TransformationPtr mul(const ExpressionPtr& a, const ExpressionPtr& b);
    static TransformationPtr div(const ExpressionPtr& a, const ExpressionPtr& b);
    static TransformationPtr add(const ExpressionPtr& e, const vector_type& c);
    static TransformationPtr sub(const ExpressionPtr& e, const vector_type& c);
    static TransformationPtr mul(const ExpressionPtr& e, const vector_type& c);
    static TransformationPtr add(const ExpressionPtr& e, T c);
    static TransformationPtr sub(const ExpressionPtr& e, T c);
    static TransformationPtr mul(const ExpressionPtr& e, T c);
    static TransformationPtr div(const ExpressionPtr& e, T c);

    // The dot product of the trees: over the second operand's length, in index order
    // from zero; the first operand may be longer, never shorter.
    static T dot_of(const vector_type& x, const vector_type& y);
};

extern template struct ast_ops<double>;
extern template struct ast_ops<Jet>;

// The builders under their operator names, for any node handle of either scalar type.
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator+(const std::shared_ptr<E>& a,
                                                                 const std::shared_ptr<E>& b) {
    return ast_ops<T>::add(a, b);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator-(const std::shared_ptr<E>& a,
                                                                 const std::shared_ptr<E>& b) {
    return ast_ops<T>::sub(a, b);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator*(const std::shared_ptr<E>& a,
                                                                 const std::shared_ptr<E>& b) {
    return ast_ops<T>::mul(a, b);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator/(const std::shared_ptr<E>& a,
                                                                 const std::shared_ptr<E>& b) {
    return ast_ops<T>::div(a, b);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator+(const std::shared_ptr<E>& e, const JetList<T>& c) {
    return ast_ops<T>::add(e, c);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator-(const std::shared_ptr<E>& e, const JetList<T>& c) {
    return ast_ops<T>::sub(e, c);
}
template <class E, class T = typename E::scalar_type>
std::shared_ptr<typename ast_nodes<T>::Transformation> operator*(const std::shared_ptr<E>& e, const JetList<T>& c) {
    return ast_ops<T>::mul(e, c);
}

template <class E>
std::shared_ptr<typename ast_nodes<typename E::scalar_type>::Transformation> operator+(
    const std::shared_ptr<E>& e, typename E::scalar_type c) {
    return ast_ops<typename E::scalar_type>::add(e, std::move(c));
}
template <class E>
std::shared_ptr<typename ast_nodes<typename E::scalar_type>::Transformation> operator-(
    const std::shared_ptr<E>& e, typename E::scalar_type c) {
    return ast_ops<typename E::scalar_type>::sub(e, std::move(c));
}
template <class E>
std::shared_ptr<typename ast_nodes<typename E::scalar_type>::Transformation> operator*(
    const std::shared_ptr<E>& e, typename E::scalar_type c) {
    return ast_ops<typename E::scalar_type>::mul(e, std::move(c));
}
template <class E>
std::shared_ptr<typename ast_nodes<typename E::scalar_type>::Transformation> operator/(
    const std::shared_ptr<E>& e, typename E::scalar_type c) {
    return ast_ops<typename E::scalar_type>::div(e, std::move(c));
}

}  // namespace geovex
