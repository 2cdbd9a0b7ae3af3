#pragma once
// A nested covariance model evaluated for many lags at once: the kriging systems
// need n(n+1)/2 + n values per target. Each value is computed exactly as the
// covariance computer computes it (Σ_i kernel_i(|F_i·h|) × sill_i in list order,
// starting from 0, each structure's own kernel: the same operations in the same
// order, so the same bits), but structure by structure over a whole run of lags, so
// that distances, square roots and the spherical and nugget kernels run on two lags
// per instruction.
//
// The model depends on a lag only through |F_i·h|, and |F·(-h)| = |F·h| exactly,
// so cov(-h) = cov(h) bit for bit.
#include <cstddef>
#include <limits>
#include <vector>

#include "covariance/covariance.hpp"
#include "covariance/kernel.hpp"

namespace geovex {

// Coordinates of a run of points, one array per axis.
struct PointColumns {
    std::vector<double> x, y, z;

    void resize(std::size_t n) {
        x.resize(n);
        y.resize(n);
        z.resize(n);
    }
    void set(std::size_t i, const point& p) {
        x[i] = p[0];
        y[i] = p[1];
        z[i] = p[2];
    }
    std::size_t size() const { return x.size(); }
};

// Scratch of BatchCovariance::system, reused across systems.
struct SystemScratch {
    std::vector<double> y;  // each structure's mapped points, three columns of n per structure
    std::vector<double> d;
};

class BatchCovariance {
public:
    explicit BatchCovariance(const std::vector<Covariance>& covs);

    // cov(h) of one lag.
    double operator()(const point& h) const;

    // out[b] = cov(p - q_b) for b in [first, last), the q_b taken from `q`.
    // `scratch` must hold at least last - first values.
    void from(const point& p, const PointColumns& q, std::size_t first, std::size_t last, double* out,
              double* scratch) const;

    // out[i] = cov(h_i) for every lag of `h`; `scratch` holds at least h.size() values.
    void evaluate(const PointColumns& h, double* out, double* scratch) const;

    // The covariances of a kriging system of the points x around t: pairs[k] =
    // cov(x_a - x_b) for a < b, packed column by column (a outer, b = a+1 … n-1
    // inner), n(n-1)/2 values, and rhs[a] = cov(t - x_a), n values, bit for bit as
    // from() gives them. The pairs are taken between the points moved to the first
    // of them (so they do not depend on t) and mapped by each structure's matrix once
    // per system (a subtraction, a dot product and a square root per pair, instead of
    // a matrix product per lag), so they differ from cov(x_a - x_b) by rounding only;
    // a nugget is tested on the exact lag, so coinciding points stay coinciding.
    void system(const PointColumns& x, const point& t, double* pairs, double* rhs, SystemScratch& w) const;

    // cov at the zero lag, bit for bit as evaluate() gives it.
    double zero_lag() const { return zero_lag_; }

private:
    template <class Lag>
    void run(std::size_t n, const Lag& lag, double* out, double* scratch) const;

    struct Term {
        double f[9];  // forward matrix, row-major
        double sill;
        KernelShape shape;
        Kernel own;  // used when shape is `other`
        // Spherical terms: when every pair's squared distance mapped by this term is
        // at least `nugget_gap2`, every pair's squared distance mapped by each nugget
        // term is at least system()'s screening threshold, so no nugget term can add
        // to a pair (infinite when that cannot be bounded).
        double nugget_gap2 = std::numeric_limits<double>::infinity();
    };
    // out[b] += term(d[b]) for the squared distances d (overwritten).
    static void add_term(const Term& t, double* d, double* out, std::size_t n);
    // The kernels whose values from() cannot take four at a time (their own operations
    // per lag): out[b] += term(d[b]) for the distances d.
    static void add_scalar_term(const Term& t, const double* d, double* out, std::size_t n);
    // from() four lags per instruction, on a processor with AVX.
    void from_avx(const point& p, const PointColumns& q, std::size_t first, std::size_t last, double* out,
                  double* scratch) const;

    std::vector<Term> terms_;
    double zero_lag_ = 0.0;
};

}  // namespace geovex
