/*
 * Builds expression nodes for +, -, * and / and defines how they compute. A builder reads the
 * kinds of its operands once, 1 for a scalar and 0 for a vector, and picks a closure struct that
 * keeps the operand handles and constants. scalar_node or vector_node then wraps the closure in a
 * Transformation and has it adopt the operands. Operand values are read only when the closure
 * runs, while the choice of closure stays as it was at build time.
 */
#pragma once
// The closures behind the builders. One small struct per row of the rules, so a
// closure is a direct call through std::function with no further indirection.
#include <string>

#include "ast/operators.hpp"

namespace geovex {
namespace ast_detail {

// Op is a template argument, so just the matching return is compiled in. A further enumerator
// would need its own line, or the function would end without a value.
template <class T, ast_op Op>
inline T combine(const T& x, const T& y) {
    if constexpr (Op == ast_op::add) return x + y;
    if constexpr (Op == ast_op::sub) return x - y;
    if constexpr (Op == ast_op::mul) return x * y;
    if constexpr (Op == ast_op::div) return x / y;
}

template <class T>
using Ptr = typename ast_nodes<T>::ExpressionPtr;
template <class T>
using List = JetList<T>;

// scalar (op) scalar
template <class T, ast_op Op>
struct ScalarScalar {
    Ptr<T> a, b;
    T operator()(const T&) const {
        // x is a copy, so it keeps a's value even if evaluating b changes nodes that both trees
        // share.
        const T x = a->eval();
        return combine<T, Op>(x, b->eval());
    }
};

// vector (+/-) vector: the first operand's length.
template <class T, ast_op Op>
struct VectorVector {
    Ptr<T> a, b;
    List<T> operator()(const List<T>&) const {
        // The left list is copied for the same reason as in ScalarScalar; the right one is read
        // last, so a reference is enough.
        const List<T> x = a->eval_vector();
        const List<T>& y = b->eval_vector();
        if constexpr (Op == ast_op::add)
            return x + y;
        else
            return x - y;
    }
};

// vector * vector -> dot; vector / vector -> 1 / dot.
template <class T, bool Inverse>
struct VectorDot {
    Ptr<T> a, b;
    T operator()(const T&) const {
        const List<T> x = a->eval_vector();
        // With (1, 2) and (3, 4) the dot is 3 + 8 = 11, and the Inverse form yields 1 / 11, not an
        // elementwise quotient.
        const T d = ast_ops<T>::dot_of(x, b->eval_vector());
        if constexpr (Inverse)
            return T(1.0) / d;
        else
            return d;
    }
};

// vector expression (+/-) constant vector.
template <class T, ast_op Op>
struct VectorConst {
    Ptr<T> e;
    // Held by value, so the node does not depend on the caller's list after the build.
    List<T> c;
    List<T> operator()(const List<T>&) const {
        const List<T>& x = e->eval_vector();
        if constexpr (Op == ast_op::add)
            return x + c;
        else
            return x - c;
    }
};

// vector expression * constant vector -> dot(e, c).
template <class T>
struct VectorDotConst {
    Ptr<T> e;
    List<T> c;
    T operator()(const T&) const { return ast_ops<T>::dot_of(e->eval_vector(), c); }
};

// scalar expression * constant vector: c_i * e, the constant's length.
template <class T>
struct ScaleConst {
    Ptr<T> e;
    List<T> c;
    List<T> operator()(const List<T>&) const {
        const T x = e->eval();
        // Works on a copy, since the stored constant must stay intact for the next evaluation: c =
        // (1, 2) and e = 3 give (3, 6) every time.
        List<T> out(c);
        for (auto& ci : out) ci = ci * x;
        return out;
    }
};

// A node whose every evaluation fails with a fixed message.
template <class T>
struct Failing {
    Ptr<T> e;
    // A bare pointer, so the text must outlive the node; the builders pass string literals, which
    // do.
    const char* message;
    List<T> operator()(const List<T>&) const { throw std::runtime_error(message); }
};

// scalar expression (op) constant scalar. Sums and products put the constant first.
template <class T, ast_op Op>
struct ScalarConst {
    Ptr<T> e;
    T c;
    T operator()(const T&) const {
        if constexpr (Op == ast_op::add || Op == ast_op::mul)
            return combine<T, Op>(c, e->eval());
        else
            return combine<T, Op>(e->eval(), c);
    }
};

// vector expression * or / constant scalar.
template <class T, ast_op Op>
struct ListScalar {
    Ptr<T> e;
    T c;
    List<T> operator()(const List<T>&) const {
        if constexpr (Op == ast_op::mul)
            return e->eval_vector() * c;
        else
            return e->eval_vector() / c;
    }
};

[[noreturn]] inline void invalid_types() { throw std::runtime_error("Invalid variable types"); }

inline bool valid_kind(int k) { return k == 0 || k == 1; }

}  // namespace ast_detail

template <class T>
T ast_ops<T>::dot_of(const vector_type& x, const vector_type& y) {
    return dot(x, y);
}

namespace ast_detail {

// T cannot be deduced through Ptr<T>, so callers name it and let F follow from the closure.
template <class T, class F>
typename ast_nodes<T>::TransformationPtr scalar_node(F f, std::initializer_list<Ptr<T>> operands) {
    auto t = ast_nodes<T>::make_scalar_transformation(std::move(f));
    t->adopt(operands);
    return t;
}
template <class T, class F>
typename ast_nodes<T>::TransformationPtr vector_node(F f, std::initializer_list<Ptr<T>> operands) {
    auto t = ast_nodes<T>::make_vector_transformation(std::move(f));
    t->adopt(operands);
    return t;
}

template <class T, ast_op Op>
typename ast_nodes<T>::TransformationPtr two_nodes(const Ptr<T>& a, const Ptr<T>& b) {
    const int ka = a->variable_type, kb = b->variable_type;
    // Testing ka alone is enough, because kb must equal it. Mixed kinds, such as a scalar times a
    // vector expression, are refused here, at build time.
    if (!valid_kind(ka) || ka != kb) invalid_types();
    if (ka == 1) return scalar_node<T>(ScalarScalar<T, Op>{a, b}, {a, b});
    // For two vectors, sums and differences stay vectors, while products and quotients collapse to
    // a scalar node.
    if constexpr (Op == ast_op::add || Op == ast_op::sub)
        return vector_node<T>(VectorVector<T, Op>{a, b}, {a, b});
    else
        return scalar_node<T>(VectorDot<T, Op == ast_op::div>{a, b}, {a, b});
}

}  // namespace ast_detail

template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::add(const ExpressionPtr& a, const ExpressionPtr& b) {
    return ast_detail::two_nodes<T, ast_op::add>(a, b);
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::sub(const ExpressionPtr& a, const ExpressionPtr& b) {
    return ast_detail::two_nodes<T, ast_op::sub>(a, b);
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::mul(const ExpressionPtr& a, const ExpressionPtr& b) {
    return ast_detail::two_nodes<T, ast_op::mul>(a, b);
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::div(const ExpressionPtr& a, const ExpressionPtr& b) {
    return ast_detail::two_nodes<T, ast_op::div>(a, b);
}

template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::add(const ExpressionPtr& e, const vector_type& c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    // A scalar plus a constant list still yields a node; the error surfaces when that node is
    // evaluated.
    if (k == 1) return vector_node<T>(Failing<T>{e, "Invalid lhs!!!"}, {e});
    if (k == 0) return vector_node<T>(VectorConst<T, ast_op::add>{e, c}, {e});
    invalid_types();
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::sub(const ExpressionPtr& e, const vector_type& c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    if (k == 1) return vector_node<T>(Failing<T>{e, "Invalid rhs!!!"}, {e});
    if (k == 0) return vector_node<T>(VectorConst<T, ast_op::sub>{e, c}, {e});
    invalid_types();
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::mul(const ExpressionPtr& e, const vector_type& c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    // The kind flips: a scalar expression gives a vector node as long as c, a vector expression
    // gives a scalar node holding the dot product.
    if (k == 1) return vector_node<T>(ScaleConst<T>{e, c}, {e});
    if (k == 0) return scalar_node<T>(VectorDotConst<T>{e, c}, {e});
    invalid_types();
}

template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::add(const ExpressionPtr& e, T c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    if (k == 1) return scalar_node<T>(ScalarConst<T, ast_op::add>{e, std::move(c)}, {e});
    // Unlike sub below, which defers the failure to evaluation, a vector operand throws while the
    // tree is being built.
    if (k == 0) throw std::runtime_error("Invalid rhs!!!");
    invalid_types();
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::sub(const ExpressionPtr& e, T c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    if (k == 1) return scalar_node<T>(ScalarConst<T, ast_op::sub>{e, std::move(c)}, {e});
    if (k == 0) return vector_node<T>(Failing<T>{e, "Invalid rhs!!!"}, {e});
    invalid_types();
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::mul(const ExpressionPtr& e, T c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    if (k == 1) return scalar_node<T>(ScalarConst<T, ast_op::mul>{e, std::move(c)}, {e});
    if (k == 0) return vector_node<T>(ListScalar<T, ast_op::mul>{e, std::move(c)}, {e});
    invalid_types();
}
template <class T>
typename ast_ops<T>::TransformationPtr ast_ops<T>::div(const ExpressionPtr& e, T c) {
    using namespace ast_detail;
    const int k = e->variable_type;
    if (k == 1) return scalar_node<T>(ScalarConst<T, ast_op::div>{e, std::move(c)}, {e});
    // Dividing by a constant keeps the vector kind, whereas dividing by another vector expression
    // reduces to one number.
    if (k == 0) return vector_node<T>(ListScalar<T, ast_op::div>{e, std::move(c)}, {e});
    invalid_types();
}

}  // namespace geovex
