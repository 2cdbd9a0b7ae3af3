#pragma once
// Dense kriging systems solved with Eigen's pivoted LDLT (as LDLT<MatrixXd>: only
// the lower triangle is read; a pivot of magnitude <= the smallest normalised double
// gives a zero solution component, so singular systems solve without error).
//
// One KrigingSystems per thread, reused across targets. Each system size keeps its
// own matrix, vectors and decomposition, so a loop whose neighbour counts vary
// allocates nothing once every size has been met (sizes above `cached_sizes` share
// one system that is resized when the size changes: their O(n^3) solve dwarfs the
// allocation).
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "estimation/cov_batch.hpp"
#include "module/types.hpp"

namespace geovex {

struct KrigingSystem {
    Eigen::MatrixXd A;  // lower triangle only; the upper one is never read
    Eigen::VectorXd f;  // right-hand side
    Eigen::VectorXd w;  // solution
#if EIGEN_VERSION_AT_LEAST(3, 4, 0)
    Eigen::Transpositions<Eigen::Dynamic, Eigen::Dynamic> transpositions;
    Eigen::VectorXd temp;
#else
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
#endif

    explicit KrigingSystem(Eigen::Index n) : A(Eigen::MatrixXd::Zero(n, n)), f(n), w(n) { reserve(n); }

    Eigen::Index size() const { return A.rows(); }
    void resize(Eigen::Index n) {
        if (n == A.rows()) return;
        A.setZero(n, n);
        f.resize(n);
        w.resize(n);
        reserve(n);
    }

    // w = A^-1 f, exactly as Eigen::LDLT<MatrixXd>(A).solve(f) computes it. With
    // Eigen 3.4 the factorisation runs in place in A (which it overwrites) through
    // the routine LDLT::compute calls on its copy of A, and the solve repeats
    // LDLT's own steps: this saves the copy and the unused norm estimate.
    void solve() {
#if EIGEN_VERSION_AT_LEAST(3, 4, 0)
        Eigen::internal::SignMatrix sign = Eigen::internal::ZeroSign;
        Eigen::internal::ldlt_inplace<Eigen::Lower>::unblocked(A, transpositions, temp, sign);
#else
        ldlt.compute(A);
#endif
        solve_factored();
    }

    // w = A^-1 f with the factorisation the last solve() left: the same operations
    // as solve() after its factorisation, so the same bits for the same f.
    void solve_factored() {
#if EIGEN_VERSION_AT_LEAST(3, 4, 0)
        const Eigen::MatrixXd& factor = A;
        w = transpositions * f;
        factor.triangularView<Eigen::UnitLower>().template conjugateIf<false>().solveInPlace(w);
        // The pseudo-inverse of D: a pivot not above the smallest normalised double
        // gives a zero component.
        const double tolerance = (std::numeric_limits<double>::min)();
        for (Eigen::Index i = 0; i < w.size(); ++i) {
            const double d = factor(i, i);
            if (std::abs(d) > tolerance)
                w.row(i) /= d;
            else
                w.row(i).setZero();
        }
        factor.triangularView<Eigen::UnitLower>().transpose().template conjugateIf<true>().solveInPlace(w);
        w = transpositions.transpose() * w;
#else
        w = ldlt.solve(f);
#endif
    }

private:
    void reserve(Eigen::Index n) {
#if EIGEN_VERSION_AT_LEAST(3, 4, 0)
        transpositions.resize(n);
        temp.resize(n);
#else
        ldlt = Eigen::LDLT<Eigen::MatrixXd>(n);
#endif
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

// The quick solve of a kriging system of at most `max_size` data: a Cholesky
// factorisation C = L·Lᵀ of the data's covariance block and, for the ordinary
// (bordered) system, the unbiasedness row eliminated through its Schur complement:
// with u = L⁻¹·1 and v = L⁻¹·c, the multiplier is μ = (u·v − 1)/(u·u) and the
// weights w = L⁻ᵀ·(v − μu). This is about three times cheaper than the pivoted LDLT
// of the bordered system and agrees with it to rounding on well-conditioned
// systems. A block that is not comfortably positive definite (a pivot that leaves
// less than `min_pivot_ratio` of a datum's variance unexplained: duplicate or
// nearly duplicate points, models without nugget that are too smooth, non-positive
// sills) is refused. Duplicate points always are (the pivot of a second copy is zero
// but for rounding), and so are points closer than 1e-8 under a nugget: the callers
// then merge them (coincident.hpp) and try again;
// what is still refused they solve with the LDLT, so such systems give the LDLT's
// answers, singular ones included.
class CholeskyKriging {
public:
    static constexpr std::size_t max_size = 64;
    static constexpr double min_pivot_ratio = 1e-4;

    // Factorises the leading n×n block of s.A (lower triangle read, A left as it is)
    // and solves for s.f; false, with nothing usable kept, when the block is refused.
    // The rows 1ᵀ and fᵀ ride along below the block, so the factorisation delivers
    // u = L⁻¹·1 and v = L⁻¹·f as two more rows of L; given the data values z (one
    // per datum), zᵀ rides along too, for p = L⁻¹·z and the dual form (`dual`).
    bool factor(const KrigingSystem& s, std::size_t n, bool bordered, const double* z = nullptr) {
        if (n == 0 || n > max_size) return false;
        const double* A = s.A.data();
        const std::size_t lda = static_cast<std::size_t>(s.A.rows());
        const std::size_t rows = z ? n + 3 : n + 2;
        // Left-looking, column by column: each column is updated by the finished ones,
        // four at a time, in contiguous passes (which never overlap the column).
        for (std::size_t j = 0; j < n; ++j) {
            double* lj = L_ + j * stride;
            const double* aj = A + j * lda;
            for (std::size_t i = j; i < n; ++i) lj[i] = aj[i];
            lj[n] = 1.0;
            lj[n + 1] = s.f[static_cast<Eigen::Index>(j)];
            if (z) lj[n + 2] = z[j];
            std::size_t k = 0;
            for (; k + 4 <= j; k += 4) {
                const double* c0 = L_ + k * stride;
                const double* c1 = c0 + stride;
                const double* c2 = c1 + stride;
                const double* c3 = c2 + stride;
                const double a0 = c0[j], a1 = c1[j], a2 = c2[j], a3 = c3[j];
#pragma GCC ivdep
                for (std::size_t i = j; i < rows; ++i)
                    lj[i] -= (a0 * c0[i] + a1 * c1[i]) + (a2 * c2[i] + a3 * c3[i]);
            }
            for (; k < j; ++k) {
                const double* lk = L_ + k * stride;
                const double ljk = lk[j];
#pragma GCC ivdep
                for (std::size_t i = j; i < rows; ++i) lj[i] -= ljk * lk[i];
            }
            const double d = lj[j];
            if (!(d > min_pivot_ratio * aj[j]) || !(d < std::numeric_limits<double>::infinity())) return false;
            const double r = std::sqrt(d);
            lj[j] = r;
            const double inv = 1.0 / r;
            inv_[j] = inv;
            for (std::size_t i = j + 1; i < rows; ++i) lj[i] *= inv;
        }
        n_ = n;
        bordered_ = bordered;
        uu_ = up_ = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            u_[j] = L_[j * stride + n];
            v_[j] = L_[j * stride + n + 1];
            uu_ += u_[j] * u_[j];
        }
        if (z) {
            for (std::size_t j = 0; j < n; ++j) {
                p_[j] = L_[j * stride + n + 2];
                up_ += u_[j] * p_[j];
            }
        }
        return true;
    }

    // The estimate and wᵀf (the weights times the right-hand side, the multiplier's
    // term included) of the system last factorised with its data values and last
    // given its right-hand side, without forming the weights: with p = L⁻¹·z,
    // wᵀz = (v − μu)·p and wᵀf = (v − μu)·v + μ for the ordinary system
    // (μ = (u·v − 1)/(u·u)); v·p + (1 − u·v)·mean and v·v for simple kriging around
    // `mean`. Three independent sums instead of a triangular solve.
    void dual(double mean, double& estimate, double& wf) const {
        const std::size_t n = n_;
        double uv = 0.0, pv = 0.0, vv = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = v_[i];
            uv += u_[i] * v;
            pv += p_[i] * v;
            vv += v * v;
        }
        if (bordered_) {
            const double mu = (uv - 1.0) / uu_;
            estimate = pv - mu * up_;
            wf = (vv - mu * uv) + mu;
        } else {
            estimate = pv + (1.0 - uv) * mean;
            wf = vv;
        }
    }

    // s.w for the right-hand side the last factor() was given; a bordered system gets
    // its multiplier in w[n].
    void solve_factored(KrigingSystem& s) { finish(s); }

    // v = L⁻¹·f for a new s.f (its first n entries) with the last factorisation, for
    // `dual`: by the very operations that factor() applies to its f row, so the same
    // bits as factoring again.
    void substitute(const KrigingSystem& s) {
        const std::size_t n = n_;
        for (std::size_t j = 0; j < n; ++j) {
            double acc = s.f[static_cast<Eigen::Index>(j)];
            std::size_t k = 0;
            for (; k + 4 <= j; k += 4) {
                const double* c0 = L_ + k * stride;
                const double* c1 = c0 + stride;
                const double* c2 = c1 + stride;
                const double* c3 = c2 + stride;
                acc -= (c0[j] * v_[k] + c1[j] * v_[k + 1]) + (c2[j] * v_[k + 2] + c3[j] * v_[k + 3]);
            }
            for (; k < j; ++k) acc -= L_[k * stride + j] * v_[k];
            v_[j] = acc * inv_[j];
        }
    }

private:
    // Rows of a column of L_: the data, then 1, f and z; even, so that columns stay
    // aligned to 16 bytes.
    static constexpr std::size_t stride = max_size + 4;

    void finish(KrigingSystem& s) {
        const std::size_t n = n_;
        double* __restrict w = s.w.data();
        if (bordered_) {
            double uv = 0.0;
            for (std::size_t i = 0; i < n; ++i) uv += u_[i] * v_[i];
            const double mu = (uv - 1.0) / uu_;
            for (std::size_t i = 0; i < n; ++i) y_[i] = v_[i] - mu * u_[i];
            w[n] = mu;
        } else {
            for (std::size_t i = 0; i < n; ++i) y_[i] = v_[i];
        }
        // Lᵀ·w = y, row j of Lᵀ being column j of L below the diagonal; four partial
        // sums, so that the additions do not wait on one another.
        for (std::size_t j = n; j-- > 0;) {
            const double* lj = L_ + j * stride;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            std::size_t i = j + 1;
            for (; i + 4 <= n; i += 4) {
                s0 += lj[i] * w[i];
                s1 += lj[i + 1] * w[i + 1];
                s2 += lj[i + 2] * w[i + 2];
                s3 += lj[i + 3] * w[i + 3];
            }
            for (; i < n; ++i) s0 += lj[i] * w[i];
            w[j] = (y_[j] - ((s0 + s1) + (s2 + s3))) / lj[j];
        }
    }

    alignas(32) double L_[stride * max_size];
    double inv_[max_size];
    double u_[max_size], v_[max_size], p_[max_size], y_[max_size];
    double uu_ = 0.0, up_ = 0.0;
    std::size_t n_ = 0;
    bool bordered_ = false;
};

// The lower triangle of the leading n×n block of s.A and f[0 … n) for the n data at
// x around t, through BatchCovariance::system: the pairs within rounding of
// assemble_covariances, the diagonal and f bit for bit.
inline void assemble_quick(KrigingSystem& s, const BatchCovariance& cov, const PointColumns& x, const point& t,
                           std::vector<double>& pairs, SystemScratch& scratch) {
    const std::size_t n = x.size();
    pairs.resize(n * (n - 1) / 2);
    cov.system(x, t, pairs.data(), s.f.data(), scratch);
    const double c0 = cov.zero_lag();
    const double* v = pairs.data();
    for (std::size_t a = 0; a < n; ++a) {
        double* col = s.A.col(static_cast<Eigen::Index>(a)).data();
        col[a] = c0;
        for (std::size_t b = a + 1; b < n; ++b) col[b] = *v++;
    }
}

// Scratch of quick_kriging, reused across systems (one per thread).
struct QuickKriging {
    CholeskyKriging cholesky;
    std::vector<double> pairs;
    SystemScratch scratch;
};

// The estimate and wᵀf (the weights times the right-hand side) of the kriging system
// of the n data at x, of values z, around t, ordinary or simple around `mean`, through
// CholeskyKriging's dual form; false when the system has more than
// CholeskyKriging::max_size data or is refused (the caller then solves it with the
// LDLT). s is the system of the right size (n + 1 when ordinary).
inline bool quick_kriging(KrigingSystem& s, QuickKriging& q, const BatchCovariance& cov, const PointColumns& x,
                          const double* z, const point& t, bool ordinary, double mean, double& estimate,
                          double& wf) {
    const std::size_t n = x.size();
    if (n == 0 || n > CholeskyKriging::max_size) return false;
    assemble_quick(s, cov, x, t, q.pairs, q.scratch);
    if (!q.cholesky.factor(s, n, ordinary, z)) return false;
    q.cholesky.dual(mean, estimate, wf);
    return true;
}

namespace detail {
// out[i] = c - q[i].
inline void offsets(double c, const double* __restrict q, std::size_t m, double* __restrict out) {
    for (std::size_t i = 0; i < m; ++i) out[i] = c - q[i];
}
}  // namespace detail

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
        const std::size_t m = n - a;
        detail::offsets(px[a], px + a, m, hx + k);
        detail::offsets(py[a], py + a, m, hy + k);
        detail::offsets(pz[a], pz + a, m, hz + k);
        k += m;
    }
    // cov(t - x_a) = cov(x_a - t) exactly.
    detail::offsets(t[0], px, n, hx + k);
    detail::offsets(t[1], py, n, hy + k);
    detail::offsets(t[2], pz, n, hz + k);
    cov.evaluate(w.lags, w.values.data(), w.scratch.data());
    const double* v = w.values.data();
    for (std::size_t a = 0; a < n; ++a) {
        double* col = s.A.col(static_cast<Eigen::Index>(a)).data();
        for (std::size_t b = a; b < n; ++b) col[b] = *v++;
    }
    for (std::size_t b = 0; b < n; ++b) s.f[static_cast<Eigen::Index>(b)] = *v++;
}

}  // namespace geovex
