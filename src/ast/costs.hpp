#pragma once
// Expression trees as least-squares costs. A cost wraps one Function whose body is
// the residual expression and whose arguments are the variables solved for; the
// solver calls it with its parameter blocks in double or Jet arithmetic (derivatives
// come from the Jet arithmetic of the tree).
//
// Evaluation writes the argument variables and every cached value of the tree, and
// the costs of one solve share their variables, so each cost holds a lock that the
// solve may share among all its costs: evaluations that touch the same nodes never
// overlap. The costs themselves may throw; a solve wraps them (module/solve_guard.hpp)
// so that an error on a solver thread ends the evaluation and is rethrown afterwards.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ast/function.hpp"

namespace geovex {

namespace ast_detail {

template <class U>
inline Jet as_jet(const U& x) {
    if constexpr (std::is_same_v<U, double>)
        return Jet(x);
    else
        return x;
}
template <class U>
inline U from_jet(const Jet& x) {
    if constexpr (std::is_same_v<U, double>)
        return x.a;
    else
        return x;
}

}  // namespace ast_detail

// One residual: the body's value (a vector body gives its norm), every argument a
// scalar taken by position from parameter block 0.
template <class T>
struct AbstractScalarCost {
    using FunctionPtr = typename ast_nodes<T>::FunctionPtr;

    ScalarFunction<T> cost;
    FunctionPtr function;
    std::int64_t n_args;
    std::shared_ptr<std::mutex> mutex;

    explicit AbstractScalarCost(const FunctionPtr& f)
        : function(f), n_args(static_cast<std::int64_t>(f->args.size())), mutex(std::make_shared<std::mutex>()) {
        cost = f->scalar_function();
    }

    // Refuses parameter blocks that the evaluation would read past.
    void check_blocks(const std::vector<int>& block_sizes, const std::string& what) const {
        if (n_args > 0 && (block_sizes.empty() || block_sizes[0] < n_args))
            throw std::invalid_argument(what + ": the cost has " + std::to_string(n_args) +
                                        " arguments but its parameter block holds " +
                                        std::to_string(block_sizes.empty() ? 0 : block_sizes[0]) + " values");
    }

    template <class U>
    bool operator()(U const* const* params, U* residuals) const {
        static_assert(std::is_same_v<T, Jet>, "the solver evaluates Jet costs");
        std::lock_guard<std::mutex> lock(*mutex);
        JetList<Jet> x(static_cast<std::size_t>(n_args));
        for (std::int64_t i = 0; i < n_args; ++i) x[static_cast<std::size_t>(i)] = ast_detail::as_jet(params[0][i]);
        residuals[0] = ast_detail::from_jet<U>(cost(x));
        return true;
    }
};

// One parameter block per argument (a scalar argument's block holds one value), as
// many residuals as the body's list has elements.
template <class T>
struct AbstractVectorCost {
    using FunctionPtr = typename ast_nodes<T>::FunctionPtr;

    TransFunction<T> cost;
    FunctionPtr function;
    std::vector<std::int32_t> sizes;
    std::shared_ptr<std::mutex> mutex;
    // The residual count the solve declared; an evaluation giving another count fails.
    // Negative: not declared, not checked.
    std::int64_t n_residuals = -1;

    explicit AbstractVectorCost(const FunctionPtr& f) : function(f), mutex(std::make_shared<std::mutex>()) {
        using N = ast_nodes<T>;
        if (f->variable_type == 1)
            N::checked_eval(*f->body);
        else
            N::checked_eval_vector(*f->body);
        sizes.reserve(f->args.size());
        for (const auto& a : f->args)
            sizes.push_back(a->variable_type == 1 ? 1 : static_cast<std::int32_t>(a->vec->size()));
        cost = [compiled = f->transformation_function(), keep = f, body = f->body,
                args = f->args](const JetMatrix<T>& rows) { return compiled(rows); };
    }

    void check_blocks(const std::vector<int>& block_sizes, const std::string& what) const {
        if (block_sizes.size() < sizes.size())
            throw std::invalid_argument(what + ": the cost has " + std::to_string(sizes.size()) + " arguments but only " +
                                        std::to_string(block_sizes.size()) + " parameter blocks are given");
        for (std::size_t j = 0; j < sizes.size(); ++j)
            if (block_sizes[j] < sizes[j])
                throw std::invalid_argument(what + ": argument " + std::to_string(j) + " holds " +
                                            std::to_string(sizes[j]) + " values but its parameter block only " +
                                            std::to_string(block_sizes[j]));
    }

    template <class U>
    bool operator()(U const* const* params, U* residuals) const {
        static_assert(std::is_same_v<T, Jet>, "the solver evaluates Jet costs");
        std::lock_guard<std::mutex> lock(*mutex);
        JetMatrix<Jet> rows(sizes.size());
        for (std::size_t j = 0; j < sizes.size(); ++j) {
            rows[j].reserve(static_cast<std::size_t>(sizes[j]));
            for (std::int32_t k = 0; k < sizes[j]; ++k) rows[j].push_back(ast_detail::as_jet(params[j][k]));
        }
        const JetList<Jet> r = cost(rows);
        if (n_residuals >= 0 && static_cast<std::int64_t>(r.size()) != n_residuals)
            throw std::runtime_error("the cost's body gave " + std::to_string(r.size()) + " residuals where " +
                                     std::to_string(n_residuals) + " were declared");
        for (std::size_t k = 0; k < r.size(); ++k) residuals[k] = ast_detail::from_jet<U>(r[k]);
        return true;
    }
};

}  // namespace geovex
