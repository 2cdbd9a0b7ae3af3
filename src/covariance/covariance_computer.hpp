#pragma once
// Nested covariance functions over lists of structures, sampled kernel tables and
// random families of nested models.
//
// Hot paths (kriging, variograms, spectral simulation) should hold the concrete
// callables below: CovarianceComputer and TabulatedKernel evaluate inline without
// a std::function hop. create_cov_computer / get_kernel wrap them for callers that
// need the type-erased forms (Python's SpatialFunction and Kernel).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "covariance/covariance.hpp"
#include "estimation/spatial_function.hpp"

namespace geovex {

// A covariance function of a 3-D lag (Python: SpatialFunction).
using covariance_function = simulator;

// A kernel read from a table sampled once per (kernel, size): entry i holds
// kernel(i / n) and a distance h reads entry trunc(n·|h|) (the sample at or below,
// no interpolation); past the table the exact tail is returned (0 for spherical).
// Tables are immutable once built and shared by every lookup that uses them, so a
// lookup may be copied freely and read from any number of threads. Kernels that
// are not spherical, gaussian or exponential are not tabulated: the lookup forwards
// to a copy of the kernel itself.
class TabulatedKernel {
public:
    TabulatedKernel() = default;

    double operator()(double h) const {
        if (shape_ == KernelShape::other) return fallback_(h);
        if (shape_ == KernelShape::nugget || shape_ == KernelShape::idw) return known_kernel_value(shape_, h);
        const double x = std::abs(h);
        const double p = scale_ * x;
        // Also false for NaN: a product that is no 32-bit index lies past the end.
        if (p < 2147483648.0) {
            const std::int32_t i = static_cast<std::int32_t>(p);
            if (i < n_) return data_[i];
        }
        return tail(x);
    }

    int size() const { return n_; }
    KernelShape shape() const { return shape_; }

private:
    friend TabulatedKernel tabulate_kernel(const Covariance& cov, int n);

    double tail(double x) const {
        if (shape_ == KernelShape::spherical) return 0.0;
        if (shape_ == KernelShape::gaussian) return std::exp((x * (-3.0)) * x);
        return std::exp(x * (-3.0));
    }

    KernelShape shape_ = KernelShape::other;
    std::int32_t n_ = 0;
    double scale_ = 0.0;
    const double* data_ = nullptr;
    std::shared_ptr<const std::vector<double>> table_;
    Kernel fallback_;
};

// The tabulated form of cov's kernel with n samples over [0, 1). The table is chosen
// by the kernel the structure actually holds, never by its type label. n must be
// >= 0 (std::invalid_argument otherwise). Thread-safe.
TabulatedKernel tabulate_kernel(const Covariance& cov, int n);

// tabulate_kernel wrapped as a Kernel (the spectral simulation uses n = 2000000).
Kernel get_kernel(const Covariance& cov, int n);

// h -> Σ kernel_i(|F_i·h|) × sill_i in list order, starting from 0. n < 0: each
// structure's own kernel (the exact form every estimator uses); n >= 0: tabulated
// kernels of size n. An empty list gives 0 everywhere. Immutable; safe to evaluate
// from many threads at once.
class CovarianceComputer {
public:
    CovarianceComputer() = default;
    explicit CovarianceComputer(const std::vector<Covariance>& covs, int n = -1);

    double operator()(const point& h) const {
        double sum = 0.0;
        for (const Term& t : terms_) sum += t.kernel_at(scaled_distance(t.forward, h)) * t.sill;
        return sum;
    }

    std::size_t size() const { return terms_.size(); }

private:
    struct Term {
        matrix3 forward;
        double sill;
        KernelShape shape;  // known kernels are evaluated inline
        bool tabulated;
        TabulatedKernel table;
        Kernel own;

        double kernel_at(double d) const {
            if (tabulated) return table(d);
            if (shape != KernelShape::other) return known_kernel_value(shape, d);
            return own(d);
        }
    };
    std::vector<Term> terms_;
};

covariance_function create_cov_computer(const std::vector<Covariance>& covs, int n);

// n_covs random nested models of n_kernels structures and a nugget around
// `ellipsoid`; model 0 keeps the ellipsoid itself. Deterministic for a seed.
std::vector<std::vector<Covariance>> generate_covariances(const Ellipsoid& ellipsoid, int n_kernels,
                                                          Kernel cov_kernel, int n_covs, std::int64_t seed,
                                                          double delta_angle, double min_str_range,
                                                          double max_str_range, double min_sill, double max_sill);
// The same for a caller of their own: `caller` opens their refusals.
std::vector<std::vector<Covariance>> generate_covariances(const Ellipsoid& ellipsoid, int n_kernels,
                                                          Kernel cov_kernel, int n_covs, std::int64_t seed,
                                                          double delta_angle, double min_str_range,
                                                          double max_str_range, double min_sill, double max_sill,
                                                          const std::string& caller);

}  // namespace geovex
