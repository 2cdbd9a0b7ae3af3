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

private:
    template <class Lag>
    void run(std::size_t n, const Lag& lag, double* out, double* scratch) const;

    struct Term {
        double f[9];  // forward matrix, row-major
        double sill;
        KernelShape shape;
        Kernel own;  // used when shape is `other`
    };
    std::vector<Term> terms_;
};

}  // namespace geovex
