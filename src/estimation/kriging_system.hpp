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

#include "estimation/cov_batch.hpp"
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

// Scratch of assemble_covariances, reused across systems.
struct SystemLags {
    PointColumns lags;
    std::vector<double> values, scratch;
};

// The covariances of one system, evaluated in a single batch: the lower triangle of
// the leading n×n block of A (n = x.size()) gets A(b, a) = cov(x_a - x_b) for
// a <= b (the diagonal cov(0)), and f(a) = cov(x_a - t) for a < n.
inline void assemble_covariances(KrigingSystem& s, const BatchCovariance& cov, const PointColumns& x,
                                 const point& t, SystemLags& w) {
    const std::size_t n = x.size();
    const std::size_t pairs = n * (n + 1) / 2;
    w.lags.resize(pairs + n);
    w.values.resize(pairs + n);
    w.scratch.resize(pairs + n);
    double* hx = w.lags.x.data();
    double* hy = w.lags.y.data();
    double* hz = w.lags.z.data();
    const double* px = x.x.data();
    const double* py = x.y.data();
    const double* pz = x.z.data();
    std::size_t k = 0;
    for (std::size_t a = 0; a < n; ++a) {
        const double ax = px[a], ay = py[a], az = pz[a];
        for (std::size_t b = a; b < n; ++b, ++k) {
            hx[k] = ax - px[b];
            hy[k] = ay - py[b];
            hz[k] = az - pz[b];
        }
    }
    // cov(t - x_a) = cov(x_a - t) exactly.
    for (std::size_t b = 0; b < n; ++b, ++k) {
        hx[k] = t[0] - px[b];
        hy[k] = t[1] - py[b];
        hz[k] = t[2] - pz[b];
    }
    cov.evaluate(w.lags, w.values.data(), w.scratch.data());
    const double* v = w.values.data();
    for (std::size_t a = 0; a < n; ++a) {
        double* col = s.A.col(static_cast<Eigen::Index>(a)).data();
        for (std::size_t b = a; b < n; ++b) col[b] = *v++;
    }
    for (std::size_t b = 0; b < n; ++b) s.f[static_cast<Eigen::Index>(b)] = *v++;
}

}  // namespace geovex
