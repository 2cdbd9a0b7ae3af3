#pragma once
// The two value types of the Jet algebra: a list and a matrix (a list of rows, each
// of its own length) over double or ceres::Jet<double, 7>, with their copies to and
// from the dense forms the linear algebra works on. Plain values: copying copies
// every element, and no operation here checks indices.
#include <ceres/jet.h>

#include <Eigen/Core>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include "module/types.hpp"

namespace geovex {

using Jet = ceres::Jet<double, 7>;

template <class T>
using dense_vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
template <class T>
using dense_matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// The dense product a * b of the linear-algebra library, evaluated into R. For Jets the
// coefficient-based form: Eigen's blocked kernel has no vectorised path for a Jet and its
// packing costs more than it saves (about 4x slower at 64 x 64).
template <class R, class A, class B>
R dense_product(const A& a, const B& b) {
    if constexpr (std::is_same_v<typename R::Scalar, double>)
        return R(a * b);
    else
        return R(a.lazyProduct(b));
}

// The zero of T: 0.0, or the Jet whose value and seven lanes are 0.
template <class T>
inline T zero_of() {
    return T(0.0);
}

template <class T>
class JetList : public std::vector<T> {
public:
    using base = std::vector<T>;
    using base::base;

    JetList() = default;
    // n zeros of T.
    explicit JetList(std::size_t n) : base(n, zero_of<T>()) {}
    explicit JetList(int n) : base(static_cast<std::size_t>(n < 0 ? 0 : n), zero_of<T>()) {}
    JetList(const base& v) : base(v) {}
    JetList(base&& v) : base(std::move(v)) {}

    // Constant Jets of the given doubles (only for T = Jet).
    static JetList from_values(const std::vector<double>& x) {
        JetList out;
        out.reserve(x.size());
        for (double v : x) out.push_back(T(v));
        return out;
    }
    // Three constant Jets (or doubles) of a point's coordinates.
    static JetList from_point(const point& p) {
        JetList out;
        out.reserve(3);
        for (int i = 0; i < 3; ++i) out.push_back(T(p[i]));
        return out;
    }

    dense_vector<T> to_eigen() const {
        const Eigen::Index n = static_cast<Eigen::Index>(this->size());
        dense_vector<T> out(n);
        for (Eigen::Index i = 0; i < n; ++i) out[i] = (*this)[static_cast<std::size_t>(i)];
        return out;
    }
    static JetList from_eigen(const dense_vector<T>& v) {
        JetList out;
        out.reserve(static_cast<std::size_t>(v.size()));
        for (Eigen::Index i = 0; i < v.size(); ++i) out.push_back(v[i]);
        return out;
    }
};

template <class T>
class JetMatrix : public std::vector<JetList<T>> {
public:
    using base = std::vector<JetList<T>>;
    using base::base;

    JetMatrix() = default;
    // n empty rows.
    explicit JetMatrix(std::size_t n) : base(n) {}
    explicit JetMatrix(int n) : base(static_cast<std::size_t>(n < 0 ? 0 : n)) {}

    // Rows copied element by element, each keeping its own length.
    template <class Rows>
    static JetMatrix from_rows(const Rows& rows) {
        JetMatrix out(rows.size());
        std::size_t i = 0;
        for (const auto& row : rows) {
            auto& dst = out[i++];
            dst.reserve(row.size());
            for (const auto& x : row) dst.push_back(T(x));
        }
        return out;
    }
    // Rows of doubles, each element the constant of T with that value.
    static JetMatrix from_value_rows(const std::vector<std::vector<double>>& rows) { return from_rows(rows); }
    static JetMatrix create(const std::vector<std::vector<double>>& rows) { return from_rows(rows); }

    // A matrix without rows has no dense form. Operations on two matrices call this on
    // both before densifying either, so that a missing row is reported before any
    // shape fault of the other operand.
    void require_rows() const {
        if (this->empty()) throw std::out_of_range("invalid vector subscript");
    }

    // The dense copy: rows × (length of row 0), shorter rows padded with zeros.
    // A row longer than row 0 has no place in that shape and is refused, naming
    // `what`, the operation that needs the copy.
    dense_matrix<T> to_eigen(const char* what) const {
        require_rows();
        const std::size_t r = this->size(), m = (*this)[0].size();
        for (std::size_t i = 1; i < r; ++i)
            if ((*this)[i].size() > m)
                throw std::invalid_argument(std::string(what) + ": row " + std::to_string(i) +
                                            " is longer than row 0 (" + std::to_string((*this)[i].size()) + " > " +
                                            std::to_string(m) + ")");
        dense_matrix<T> out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(m));
        out.setConstant(zero_of<T>());
        for (std::size_t i = 0; i < r; ++i) {
            const auto& row = (*this)[i];
            for (std::size_t j = 0; j < row.size(); ++j)
                out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
        }
        return out;
    }
    static JetMatrix from_eigen(const dense_matrix<T>& M) {
        JetMatrix out(static_cast<std::size_t>(M.rows()));
        for (Eigen::Index i = 0; i < M.rows(); ++i) {
            auto& row = out[static_cast<std::size_t>(i)];
            row.reserve(static_cast<std::size_t>(M.cols()));
            for (Eigen::Index j = 0; j < M.cols(); ++j) row.push_back(M(i, j));
        }
        return out;
    }
};

}  // namespace geovex
