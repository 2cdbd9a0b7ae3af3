#pragma once
// Transiograms: a matrix of class-pair functions f(u, v), entry (i, j) weighing class
// j at v given class i at u. Rows may differ in length; the Markov-chain samplers ask
// for a K by K matrix and check it themselves, so any shape can be built and
// evaluated here.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algebra/jet_list.hpp"
#include "ast/ast.hpp"

namespace geovex {

template <class T>
struct AbstractTransiogram {
    using vector_type = JetList<T>;
    using kernel_type = std::function<T(const vector_type&, const vector_type&)>;
    using row_type = std::vector<kernel_type>;
    using nodes = ast_nodes<T>;

    std::vector<row_type> kernels;

    AbstractTransiogram() = default;
    explicit AbstractTransiogram(std::vector<row_type> rows) : kernels(std::move(rows)) {}

    // Entries evaluate `kernels[i][j]` with u and v written into the two variables'
    // vector slots: the variables keep the last arguments afterwards, and since they
    // are shared with every other holder, such a transiogram is evaluated by one
    // thread at a time.
    AbstractTransiogram(typename nodes::VariablePtr u, typename nodes::VariablePtr v,
                        std::vector<std::vector<typename nodes::ExpressionPtr>> rows) {
        kernels.reserve(rows.size());
        for (auto& row : rows) {
            row_type out;
            out.reserve(row.size());
            for (auto& e : row) {
                out.emplace_back([e, u, v](const vector_type& a, const vector_type& b) -> T {
                    *u->vec = a;
                    u->variable_type = 0;
                    *v->vec = b;
                    v->variable_type = 0;
                    return nodes::checked_eval(*e);
                });
            }
            kernels.push_back(std::move(out));
        }
    }

    std::size_t n_rows() const { return kernels.size(); }

    const row_type& row(std::int64_t class_u) const {
        if (class_u < 0 || static_cast<std::uint64_t>(class_u) >= kernels.size())
            throw std::out_of_range("Transiogram: class_u " + std::to_string(class_u) +
                                    " out of range for a transiogram of " + std::to_string(kernels.size()) + " rows");
        return kernels[static_cast<std::size_t>(class_u)];
    }

    T operator()(std::int64_t class_u, std::int64_t class_v, const vector_type& u, const vector_type& v) const {
        const row_type& r = row(class_u);
        if (class_v < 0 || static_cast<std::uint64_t>(class_v) >= r.size())
            throw std::out_of_range("Transiogram: class_v " + std::to_string(class_v) + " out of range for row " +
                                    std::to_string(class_u) + " of " + std::to_string(r.size()) + " entries");
        return r[static_cast<std::size_t>(class_v)](u, v);
    }

    // Entries of row class_u from column 0 upwards.
    vector_type operator()(std::int64_t class_u, const vector_type& u, const vector_type& v) const {
        const row_type& r = row(class_u);
        vector_type out;
        out.reserve(r.size());
        for (const auto& f : r) out.push_back(f(u, v));
        return out;
    }

    // Row by row, each from column 0 upwards.
    JetMatrix<T> operator()(const vector_type& u, const vector_type& v) const {
        std::vector<vector_type> rows;
        rows.reserve(kernels.size());
        for (std::size_t i = 0; i < kernels.size(); ++i) rows.push_back((*this)(static_cast<std::int64_t>(i), u, v));
        return JetMatrix<T>::from_rows(rows);
    }

    // K rows of K entries each, K >= 1: the shape the Markov-chain samplers need.
    bool is_square() const {
        if (kernels.empty()) return false;
        for (const auto& r : kernels)
            if (r.size() != kernels.size()) return false;
        return true;
    }
};

}  // namespace geovex
