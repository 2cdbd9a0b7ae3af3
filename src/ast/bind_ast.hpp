#pragma once
// Shared by the expression-tree registration sources: the compiled callables are
// Python classes of their own (never converted to or from Python callables), and the
// registration steps that one source per scalar type instantiates.
#include "module/bind_common.hpp"

#include "ast/costs.hpp"
#include "ast/function.hpp"

PYBIND11_MAKE_OPAQUE(geovex::ScalarFunction<double>)
PYBIND11_MAKE_OPAQUE(geovex::ScalarFunction<geovex::Jet>)
PYBIND11_MAKE_OPAQUE(geovex::TransFunction<double>)
PYBIND11_MAKE_OPAQUE(geovex::TransFunction<geovex::Jet>)
PYBIND11_MAKE_OPAQUE(geovex::KernelFunction<double>)
PYBIND11_MAKE_OPAQUE(geovex::KernelFunction<geovex::Jet>)

namespace geovex {

// Fills `ast` (T = double) or `jet.ast` (T = Jet): classes, constructors, compiled
// functions, then the operators, the eval methods and ScalarCost.
template <class T>
void register_ast_module(py::module_& m);

// The steps, each defined in its own source per scalar type.
template <class T>
void register_ast_classes(py::module_& m);
template <class T>
void register_ast_operator_family(py::module_& m);
template <class T>
void register_ast_eval_family(py::module_& m);
template <class T>
void register_ast_cost(py::module_& m);

// The node class registered under `name` in `m`, to add methods to.
template <class L>
py::class_<L, std::shared_ptr<L>> node_class(py::module_& m, const char* name) {
    return py::reinterpret_borrow<py::class_<L, std::shared_ptr<L>>>(m.attr(name));
}

// The five node kinds that carry operators and eval methods, in their fixed order.
template <class T>
struct node_kinds {
    using N = ast_nodes<T>;
    using E = typename N::Expression;
    using Var = typename N::Variable;
    using Tr = typename N::Transformation;
    using K = typename N::Kernel;
    using F = typename N::Function;
};

template <class L, class T = typename L::scalar_type>
const char* node_class_name() {
    using N = ast_nodes<T>;
    if constexpr (std::is_same_v<L, typename N::Expression>) return "Expression";
    if constexpr (std::is_same_v<L, typename N::Variable>) return "Variable";
    if constexpr (std::is_same_v<L, typename N::Transformation>) return "Transformation";
    if constexpr (std::is_same_v<L, typename N::Kernel>) return "Kernel";
    if constexpr (std::is_same_v<L, typename N::Function>) return "Function";
    if constexpr (std::is_same_v<L, typename N::Value>) return "Value";
}

}  // namespace geovex
