/*
 * Builds the Python side of one expression tree for scalar type T: the node classes, the callables
 * compiled from them and the cost wrapper. Python code creates Variable and Value nodes, passes a
 * body and its variables to one of Function's factories, then calls the Function or asks it for a
 * compiled form. Null pointers, which is how None arrives, are turned into TypeError here before
 * the node code sees them. Operators and eval methods are added to these same classes by later
 * steps, so the classes have to be registered first.
 */
#pragma once
// The classes of an expression submodule, their constructors and plain members.
#include <cstdio>
#include <iostream>
#include <string>

#include "ast/bind_ast.hpp"

namespace geovex {
namespace ast_binding {

template <class T>
struct Classes {
    using N = ast_nodes<T>;
    using V = JetList<T>;
    using Expression = typename N::Expression;
    using Variable = typename N::Variable;
    using Value = typename N::Value;
    using Transformation = typename N::Transformation;
    using Kernel = typename N::Kernel;
    using Function = typename N::Function;
    using ExpressionPtr = typename N::ExpressionPtr;
    using VariablePtr = typename N::VariablePtr;
    using FunctionPtr = typename N::FunctionPtr;

    // Only variable_type 1 reads as scalar; every other value is reported as vector.
    static std::string kind_name(const Expression& e) { return e.variable_type == 1 ? "scalar" : "vector"; }

    // Copies the variables into a list of base pointers, sharing ownership of the nodes, because
    // N::make_function is given expressions. The first null entry stops the build with its
    // zero-based position: a None in second place under Function.Scalar gives "Function.Scalar:
    // args[1] is None".
    static FunctionPtr make_function(const std::vector<VariablePtr>& args, const ExpressionPtr& body,
                                     const char* what) {
        std::vector<ExpressionPtr> a;
        a.reserve(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i]) throw py::type_error(std::string(what) + ": args[" + std::to_string(i) + "] is None");
            a.push_back(args[i]);
        }
        if (!body) throw py::type_error(std::string(what) + ": l is None");
        return N::make_function(a, body);
    }

    // Expression has to be registered before the classes that name it as their base, since
    // pybind11 raises an error for a base type it does not know yet.
    static void define(py::module_& m) {
        // The three compiled callables get no constructor, so Python code cannot create one
        // directly. This one takes a flat list, the next two a matrix.
        py::class_<ScalarFunction<T>>(m, "ScalarFunction", py::module_local())
            .def(
                "__call__", [](const ScalarFunction<T>& f, const V& args) { return f(args); }, py::arg("args"));
        py::class_<TransFunction<T>>(m, "TransFunction", py::module_local())
            .def(
                "__call__", [](const TransFunction<T>& f, const JetMatrix<T>& args) { return f(args); },
                py::arg("args"));
        py::class_<KernelFunction<T>>(m, "KernelFunction", py::module_local())
            .def(
                "__call__", [](const KernelFunction<T>& f, const JetMatrix<T>& args) { return f(args); },
                py::arg("args"));

        py::class_<ExpressionPtr>(m, "ExpressionPtr", py::module_local());
        // vec and scalar build a new value from the one the node points to, so changing the result
        // in Python leaves the node as it was.
        py::class_<Expression, ExpressionPtr>(m, "Expression", py::module_local())
            .def("type", [](const Expression& e) { return e.variable_type; })
            .def("variable_type_name", &kind_name)
            .def("object_type_name", &Expression::object_type_name)
            .def("vec", [](const Expression& e) { return V(*e.vec); })
            .def("scalar", [](const Expression& e) { return T(*e.scalar); })
            .def("print", [](const Expression& e) {
                e.print(std::cout);
                // The C++ stream goes first: with the default stream synchronisation its
                // characters pass through C's stdout, which the fflush then empties.
                std::cout.flush();
                std::fflush(stdout);
            });

        py::class_<VariablePtr>(m, "VariablePtr", py::module_local());
        // Both constructors share one Python name and are tried in this order, scalar before
        // vector.
        py::class_<Variable, VariablePtr, Expression>(m, "Variable", py::module_local())
            .def(py::init([](std::string name, T scalar) { return N::make_variable(std::move(name), scalar); }),
                 py::arg("name"), py::arg("scalar"))
            .def(py::init([](std::string name, const V& vector) { return N::make_variable(std::move(name), vector); }),
                 py::arg("name"), py::arg("vector"))
            .def("type", [](const Variable& e) { return e.variable_type; })
            .def("type_name", [](const Variable& e) { return kind_name(e); });

        py::class_<typename N::ValuePtr>(m, "ValuePtr", py::module_local());
        py::class_<Value, typename N::ValuePtr, Expression> value(m, "Value", py::module_local());
        py::class_<typename N::TransformationPtr>(m, "TransformationPtr", py::module_local());
        py::class_<Transformation, typename N::TransformationPtr, Expression>(m, "Transformation", py::module_local());
        py::class_<typename N::KernelPtr>(m, "KernelPtr", py::module_local());
        py::class_<Kernel, typename N::KernelPtr, Expression>(m, "Kernel", py::module_local());
        py::class_<FunctionPtr>(m, "FunctionPtr", py::module_local());
        // Kept in a variable so that its methods are added once all node classes exist; pybind11
        // writes the signature text at that moment and shows raw C++ names for types not yet
        // registered.
        py::class_<Function, FunctionPtr, Expression> function(m, "Function", py::module_local());

        value.def(py::init([](T scalar) { return N::make_value(scalar); }), py::arg("scalar"))
            .def(py::init([](const V& vector) { return N::make_value(vector); }), py::arg("vector"));

        // Vector and Scalar make the same call and differ only in the prefix of their error
        // messages.
        function
            .def_static(
                "Vector",
                [](const std::vector<VariablePtr>& args, const ExpressionPtr& l) {
                    return make_function(args, l, "Function.Vector");
                },
                py::arg("args"), py::arg("l"))
            .def_static(
                "Scalar",
                [](const std::vector<VariablePtr>& args, const ExpressionPtr& l) {
                    return make_function(args, l, "Function.Scalar");
                },
                py::arg("args"), py::arg("l"))
            .def("ScalarFunction", [](const Function& f) { return f.scalar_function(); })
            .def("Transformation", [](const Function& f) { return f.transformation_function(); })
            .def("Kernel", [](const Function& f) { return f.kernel_function(); })
            .def(
                "__call__",
                [](const Function& f, const std::vector<ExpressionPtr>& args) {
                    // A type_error thrown here ends the call at once, whereas a failed argument
                    // conversion would let pybind11 go on to the next __call__ overload.
                    for (std::size_t i = 0; i < args.size(); ++i)
                        if (!args[i])
                            throw py::type_error("Function call: args[" + std::to_string(i) + "] is None");
                    return f(args);
                },
                py::arg("args"))
            .def(
                "__call__", [](const Function& f, const V& x) { return f(x); }, py::arg("x"))
            .def(
                "__call__", [](const Function& f, const std::vector<V>& x) { return f.apply_rows(x); },
                py::arg("x"));
    }
};

}  // namespace ast_binding

template <class T>
void register_ast_classes(py::module_& m) {
    ast_binding::Classes<T>::define(m);
}

template <class T>
void register_ast_cost(py::module_& m) {
    using Cost = AbstractScalarCost<T>;
    py::class_<Cost>(m, "ScalarCost", py::module_local())
        .def(py::init([](const typename ast_nodes<T>::FunctionPtr& cost) {
                 // The factory returns the cost by value and pybind11 moves it into the new Python
                 // object, so Cost has to stay movable or copyable.
                 if (!cost) throw py::type_error("ScalarCost: cost is None");
                 return Cost(cost);
             }),
             py::arg("cost"))
        .def(
            "__call__", [](const Cost& c, const JetList<T>& args) { return c.cost(args); }, py::arg("args"));
}

}  // namespace geovex
