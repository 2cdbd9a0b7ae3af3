#pragma once
// Operator and eval methods of the expression node classes, written as tables of plain
// functions: all bodies of one signature share one binding dispatcher. Overloads of a
// name are tried in the order registered, which is part of the interface; no method is
// flagged as an operator, so a failed match raises TypeError rather than returning
// NotImplemented.
#include "ast/bind_ast.hpp"
#include "module/op_table.hpp"

namespace geovex {
namespace ast_binding {

template <class T>
using TrPtr = typename ast_nodes<T>::TransformationPtr;

// An empty handle (None in the converting pass) declines the call, so the next
// overload is tried and no builder ever sees it.
template <class P>
inline void require(const P& p) {
    if (!p) throw py::reference_cast_error();
}

template <class T, ast_op Op>
TrPtr<T> build(const typename ast_nodes<T>::ExpressionPtr& a, const typename ast_nodes<T>::ExpressionPtr& b) {
    if constexpr (Op == ast_op::add) return ast_ops<T>::add(a, b);
    if constexpr (Op == ast_op::sub) return ast_ops<T>::sub(a, b);
    if constexpr (Op == ast_op::mul) return ast_ops<T>::mul(a, b);
    if constexpr (Op == ast_op::div) return ast_ops<T>::div(a, b);
}

template <class T, class L, class R, ast_op Op>
TrPtr<T> node_body(const std::shared_ptr<L>& self, const std::shared_ptr<R>& other) {
    require(self);
    require(other);
    return build<T, Op>(self, other);
}

template <class T, class L, ast_op Op>
TrPtr<T> scalar_body(const std::shared_ptr<L>& self, T s) {
    require(self);
    if constexpr (Op == ast_op::add) return ast_ops<T>::add(self, std::move(s));
    if constexpr (Op == ast_op::sub) return ast_ops<T>::sub(self, std::move(s));
    if constexpr (Op == ast_op::mul) return ast_ops<T>::mul(self, std::move(s));
    if constexpr (Op == ast_op::div) return ast_ops<T>::div(self, std::move(s));
}

template <class T, class L, ast_op Op>
TrPtr<T> vector_body(const std::shared_ptr<L>& self, const JetList<T>& v) {
    require(self);
    if constexpr (Op == ast_op::add) return ast_ops<T>::add(self, v);
    if constexpr (Op == ast_op::sub) return ast_ops<T>::sub(self, v);
    if constexpr (Op == ast_op::mul) return ast_ops<T>::mul(self, v);
}

// The seventeen methods one run adds to L's class, in their order.
template <class T, class L, class R>
void register_ast_operators(py::module_&, py::class_<L, std::shared_ptr<L>>& cls) {
    using S = py::class_<L, std::shared_ptr<L>>;
    using op_table::op;
    constexpr auto add = ast_op::add, sub = ast_op::sub, mul = ast_op::mul, div = ast_op::div;
    const op_table::row<S> rows[] = {
        op<S>("__add__", &node_body<T, L, R, add>),   op<S>("__radd__", &node_body<T, L, R, add>),
        op<S>("__add__", &scalar_body<T, L, add>),    op<S>("__radd__", &scalar_body<T, L, add>),
        op<S>("__add__", &vector_body<T, L, add>),    op<S>("__radd__", &vector_body<T, L, add>),
        op<S>("__mul__", &node_body<T, L, R, mul>),   op<S>("__rmul__", &node_body<T, L, R, mul>),
        op<S>("__mul__", &scalar_body<T, L, mul>),    op<S>("__rmul__", &scalar_body<T, L, mul>),
        op<S>("__mul__", &vector_body<T, L, mul>),    op<S>("__rmul__", &vector_body<T, L, mul>),
        op<S>("__sub__", &node_body<T, L, R, sub>),   op<S>("__sub__", &scalar_body<T, L, sub>),
        op<S>("__sub__", &vector_body<T, L, sub>),    op<S>("__truediv__", &node_body<T, L, R, div>),
        op<S>("__truediv__", &scalar_body<T, L, div>),
    };
    op_table::define(cls, rows);
}

// For each kind A in order and, within it, each kind B in order: A's class gets the
// run with right kind B, then B's class the run with right kind A.
template <class T, class A, class B>
void register_pair(py::module_& m) {
    auto a = node_class<A>(m, node_class_name<A>());
    auto b = node_class<B>(m, node_class_name<B>());
    register_ast_operators<T, A, B>(m, a);
    register_ast_operators<T, B, A>(m, b);
}

template <class T, class A, class... Bs>
void register_row(py::module_& m) {
    (register_pair<T, A, Bs>(m), ...);
}

template <class T, class... Ks>
void register_all_pairs(py::module_& m) {
    (register_row<T, Ks, Ks...>(m), ...);
}

// eval / eval_vector: four forms with self as the holder, then the same four with
// self as a reference. Evaluations start here from outside the tree: depth-checked.
template <class T, class L>
T eval_h(const std::shared_ptr<L>& self) {
    require(self);
    return ast_nodes<T>::checked_eval(*self);
}
template <class T, class L>
JetList<T> eval_vector_h(const std::shared_ptr<L>& self) {
    require(self);
    return ast_nodes<T>::checked_eval_vector(*self);
}
template <class T, class L>
T eval_scalar_h(const std::shared_ptr<L>& self, T x) {
    require(self);
    return ast_nodes<T>::checked_eval(*self, std::move(x));
}
template <class T, class L>
JetList<T> eval_list_h(const std::shared_ptr<L>& self, const JetList<T>& v) {
    require(self);
    return ast_nodes<T>::checked_eval_vector(*self, v);
}
template <class T, class L>
T eval_r(L& self) {
    return ast_nodes<T>::checked_eval(self);
}
template <class T, class L>
JetList<T> eval_vector_r(L& self) {
    return ast_nodes<T>::checked_eval_vector(self);
}
template <class T, class L>
T eval_scalar_r(L& self, T x) {
    return ast_nodes<T>::checked_eval(self, std::move(x));
}
template <class T, class L>
JetList<T> eval_list_r(L& self, const JetList<T>& v) {
    return ast_nodes<T>::checked_eval_vector(self, v);
}

template <class T, class L>
void register_ast_eval(py::module_&, py::class_<L, std::shared_ptr<L>>& cls) {
    using S = py::class_<L, std::shared_ptr<L>>;
    using op_table::op;
    const op_table::row<S> rows[] = {
        op<S>("eval", &eval_h<T, L>),
        op<S>("eval_vector", &eval_vector_h<T, L>),
        op<S>("eval", &eval_scalar_h<T, L>, {"scalar"}),
        op<S>("eval", &eval_list_h<T, L>, {"vector"}),
        op<S>("eval", &eval_r<T, L>),
        op<S>("eval_vector", &eval_vector_r<T, L>),
        op<S>("eval", &eval_scalar_r<T, L>, {"scalar"}),
        op<S>("eval", &eval_list_r<T, L>, {"vector"}),
    };
    op_table::define(cls, rows);
}

template <class T, class... Ls>
void register_evals(py::module_& m) {
    (
        [&] {
            auto cls = node_class<Ls>(m, node_class_name<Ls>());
            register_ast_eval<T, Ls>(m, cls);
        }(),
        ...);
}

}  // namespace ast_binding

template <class T>
void register_ast_operator_family(py::module_& m) {
    using K = node_kinds<T>;
    ast_binding::register_all_pairs<T, typename K::E, typename K::Var, typename K::Tr, typename K::K,
                                    typename K::F>(m);
}

template <class T>
void register_ast_eval_family(py::module_& m) {
    using K = node_kinds<T>;
    ast_binding::register_evals<T, typename K::E, typename K::Var, typename K::Tr, typename K::K, typename K::F>(m);
}

}  // namespace geovex
