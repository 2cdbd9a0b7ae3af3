#pragma once
// Dense kriging systems solved with Eigen's pivoted LDLT (LDLT<MatrixXd>: only the
// lower triangle is read; a pivot of magnitude <= the smallest normalised double
// gives a zero solution component, so singular systems solve without error).
//
// One KrigingSystems per thread, reused across targets. Each system size keeps its
// own matrix, vectors and decomposition, so a loop whose neighbour counts vary
// allocates nothing once every size has been met (sizes above `cached_sizes` share
// one system that is resized when the size changes: their O(n^3) solve dwarfs the
// allocation).
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

#include "module/types.hpp"

namespace geovex {

struct KrigingSystem {
    Eigen::MatrixXd A;  // lower triangle only; the upper one is never read
    Eigen::VectorXd f;  // right-hand side
    Eigen::VectorXd w;  // solution
    Eigen::LDLT<Eigen::MatrixXd> ldlt;

    explicit KrigingSystem(Eigen::Index n) : A(Eigen::MatrixXd::Zero(n, n)), f(n), w(n), ldlt(n) {}

    Eigen::Index size() const { return A.rows(); }
    void resize(Eigen::Index n) {
        if (n == A.rows()) return;
        A.setZero(n, n);
        f.resize(n);
        w.resize(n);
    }
    // w = A^-1 f.
    void solve() {
        ldlt.compute(A);
        w = ldlt.solve(f);
    }
};

class KrigingSystems {
public:
    static constexpr std::size_t cached_sizes = 64;

    // The n×n system (contents left from its last use).
    KrigingSystem& get(std::size_t n) {
        if (n <= cached_sizes) {
            if (by_size_.size() <= n) by_size_.resize(n + 1);
            auto& s = by_size_[n];
            if (!s) s = std::make_unique<KrigingSystem>(static_cast<Eigen::Index>(n));
            return *s;
        }
        if (!large_) large_ = std::make_unique<KrigingSystem>(static_cast<Eigen::Index>(n));
        large_->resize(static_cast<Eigen::Index>(n));
        return *large_;
    }

private:
    std::vector<std::unique_ptr<KrigingSystem>> by_size_;
    std::unique_ptr<KrigingSystem> large_;
};

// Lower triangle of the leading n×n block of A: for a <= b < n, A(b, a) holds
// cov(x[a] - x[b]) (the diagonal cov(0)).
template <class Cov>
void fill_data_covariances(Eigen::MatrixXd& A, const Cov& cov, const point* x, std::size_t n) {
    for (std::size_t a = 0; a < n; ++a) {
        double* col = A.col(static_cast<Eigen::Index>(a)).data();
        for (std::size_t b = a; b < n; ++b) col[b] = cov(x[a] - x[b]);
    }
}

}  // namespace geovex
