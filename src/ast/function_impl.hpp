/*
 * Turns a Function into callables and compositions that write their inputs into the shared
 * argument nodes and then evaluate the body. The compiled callables start an evaluation from
 * outside and use the checked entry points, while compositions run as part of a larger tree and
 * call eval directly. Nothing here takes a lock, so callers that evaluate trees with common nodes
 * on several threads must serialise the calls, as the costs do with their mutex.
 */
#pragma once
#include "ast/function.hpp"

namespace geovex {
namespace ast_detail {

template <class T>
using Nodes = ast_nodes<T>;
template <class T>
using Ptr = typename ast_nodes<T>::ExpressionPtr;

// The body's value as a scalar: itself, or the norm of a vector body.
template <class T>
T scalar_result(typename Nodes<T>::Expression& body) {
    if (body.variable_type == 1) return Nodes<T>::checked_eval(body);
    // A body whose list is (3, 4) gives 5.
    return list_norm(Nodes<T>::checked_eval_vector(body));
}

// The body's value as a list: one element for a scalar body.
template <class T>
JetList<T> vector_result(typename Nodes<T>::Expression& body, bool scalar_body) {
    // The caller passes the kind, so the result follows the Function's kind and not the body's
    // current variable_type, which a composition can change.
    if (scalar_body) {
        JetList<T> out;
        out.push_back(Nodes<T>::checked_eval(body));
        return out;
    }
    return Nodes<T>::checked_eval_vector(body);
}

// Row i into argument i: the first element for a scalar argument, the row otherwise.
template <class T>
void assign_rows(const std::vector<Ptr<T>>& args, const JetMatrix<T>& rows, const char* what) {
    // Too many rows are refused before anything is written. Fewer rows are allowed: the remaining
    // arguments keep the values last written to them.
    check_input_count(rows.size(), args.size(), what);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& a = *args[i];
        if (a.variable_type == 1) {
            // When this throws, the arguments before i already hold their new rows.
            if (rows[i].empty()) empty_input(i, what);
            *a.scalar = rows[i][0];
        } else {
            *a.vec = rows[i];
        }
    }
}

// The composition: input i, evaluated after arguments 0..i-1 have been written,
// goes into argument i, which takes the input's kind.
template <class T>
struct Composition {
    Ptr<T> body;
    std::vector<Ptr<T>> args;
    std::vector<Ptr<T>> inputs;

    // The order matters when an input reads an argument. With arguments (x, y) holding 1 and 2 and
    // inputs (y, x), x first becomes 2; the second input then reads that new x, so y becomes 2 and
    // not 1.
    void assign() const {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto& in = *inputs[i];
            auto& a = *args[i];
            if (in.variable_type == 1) {
                const T x = in.eval();
                *a.scalar = x;
                // The new kind stays on the shared node after the call, so a compiled callable
                // that uses this argument later reads its input by that kind.
                a.variable_type = 1;
            } else {
                JetList<T> v = in.eval_vector();
                *a.vec = std::move(v);
                a.variable_type = 0;
            }
        }
    }
};

template <class T>
struct ScalarComposition : Composition<T> {
    // The parameter is ignored; the value depends only on the inputs and the nodes.
    T operator()(const T&) const {
        this->assign();
        auto& b = *this->body;
        // The kind is read after assign, because a body that is itself one of the arguments may
        // just have changed kind.
        if (b.variable_type == 1) return b.eval();
        return list_norm(b.eval_vector());
    }
};

template <class T>
struct VectorComposition : Composition<T> {
    JetList<T> operator()(const JetList<T>&) const {
        this->assign();
        auto& b = *this->body;
        if (b.variable_type == 1) {
            JetList<T> out;
            out.push_back(b.eval());
            return out;
        }
        return b.eval_vector();
    }
};

}  // namespace ast_detail

template <class T>
std::function<T(const JetList<T>&)> ast_nodes<T>::Function::scalar_function() const {
    // The lambda copies the body and argument pointers and not `this`, so it does not refer back
    // to the Function object.
    return [body = this->body, args = this->args](const JetList<T>& x) -> T {
        ast_detail::check_input_count(x.size(), args.size(), "ScalarFunction");
        for (std::size_t i = 0; i < x.size(); ++i) {
            auto& a = *args[i];
            if (a.variable_type == 1) {
                *a.scalar = x[i];
            } else {
                // A vector argument takes its scalar input in element 0 and keeps its other
                // elements, so it needs at least one.
                if (a.vec->empty()) ast_detail::empty_input(i, "ScalarFunction");
                (*a.vec)[0] = x[i];
            }
        }
        return ast_detail::scalar_result<T>(*body);
    };
}

template <class T>
std::function<T(const JetMatrix<T>&)> ast_nodes<T>::Function::kernel_function() const {
    return [args = this->args, body = this->body](const JetMatrix<T>& rows) -> T {
        ast_detail::assign_rows<T>(args, rows, "KernelFunction");
        return ast_detail::scalar_result<T>(*body);
    };
}

template <class T>
std::function<JetList<T>(const JetMatrix<T>&)> ast_nodes<T>::Function::transformation_function() const {
    // The result kind is fixed when the callable is made, not at each call.
    return [args = this->args, body = this->body, kind = this->variable_type](const JetMatrix<T>& rows) {
        ast_detail::assign_rows<T>(args, rows, "TransFunction");
        return ast_detail::vector_result<T>(*body, kind == 1);
    };
}

template <class T>
typename ast_nodes<T>::TransformationPtr ast_nodes<T>::Function::operator()(
    const std::vector<ExpressionPtr>& inputs) const {
    // Checked once while building, so that assign can index args by input position without a test
    // of its own.
    ast_detail::check_input_count(inputs.size(), args.size(), "Function call");
    TransformationPtr t;
    if (this->variable_type == 1) {
        ast_detail::ScalarComposition<T> c;
        c.body = body;
        c.args = args;
        c.inputs = inputs;
        t = make_scalar_transformation(std::move(c));
    } else {
        ast_detail::VectorComposition<T> c;
        c.body = body;
        c.args = args;
        c.inputs = inputs;
        t = make_vector_transformation(std::move(c));
    }
    t->adopt_one(body);
    t->adopt_all(args);
    t->adopt_all(inputs);
    return t;
}

template <class T>
typename ast_nodes<T>::TransformationPtr ast_nodes<T>::Function::operator()(const vector_type& constants) const {
    std::vector<ExpressionPtr> inputs;
    inputs.reserve(constants.size());
    // Each constant becomes a value node, so this form shares the count check and evaluation order
    // of the general one.
    for (const T& x : constants) inputs.push_back(make_value(x));
    return (*this)(inputs);
}

}  // namespace geovex
