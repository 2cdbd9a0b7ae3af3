#pragma once
// A nested model (n structures of one kernel and a nugget) fitted by bounded least
// squares to a variogram map: lag vectors with their variogram values and weights.
#include <cstdint>
#include <cstring>
#include <vector>

#include "covariance/cov_functions_jet.hpp"
#include "covariance/covariance.hpp"
#include "fitting/cost_functions.hpp"
#include "module/types.hpp"

namespace geovex {

namespace detail {

inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof(double)) == 0; }
inline bool same_bits(const jet& x, const jet& y) {
    return std::memcmp(&x.a, &y.a, sizeof(double)) == 0 &&
           std::memcmp(x.v.data(), y.v.data(), sizeof(double) * jet::DIMENSION) == 0;
}

// The model of a parameter block with everything that depends only on the
// parameters computed once: per structure its anisotropy matrix and normalised
// weight, and the normalised nugget weight. Evaluated at a plain (double) lag, the
// products need no derivative parts of the lag.
template <class T>
struct VarfitModel {
    struct Term {
        mat3<T> M;
        T weight;
    };
    std::vector<Term> terms;
    T nugget;
    kernel_t<T> kernel;

    void build(std::int32_t type, std::int32_t n, const T* p) {
        const int count = n > 0 ? n : 0;
        T total = p[7 * count];
        for (int k = 0; k < count; ++k) total = total + p[7 * k];
        terms.clear();
        for (int k = 0; k < count; ++k) {
            const T* q = p + 7 * k;
            terms.push_back({create_anisotropy_matrix<T>(q[1], q[2], q[3], q[4], q[5], q[6]), q[0] / total});
        }
        nugget = p[7 * count] / total;
        kernel = create_cov_kernel<T>(static_cast<Covariance::Type>(type));
    }

    // The sum over structures, then the nugget at the zero lag, in the order the
    // nested covariance of the parameters adds them.
    T operator()(const double* h) const {
        using std::sqrt;
        T sum(0.0);
        for (const Term& t : terms) {
            const mat3<T>& M = t.M;
            const T x = M(0, 0) * h[0] + M(0, 1) * h[1] + M(0, 2) * h[2];
            const T y = M(1, 0) * h[0] + M(1, 1) * h[1] + M(1, 2) * h[2];
            const T z = M(2, 0) * h[0] + M(2, 1) * h[1] + M(2, 2) * h[2];
            const T d2 = x * x + y * y + z * z;
            // At the zero lag the length is 0 whatever the parameters (derivatives 0).
            const T len = scalar_part(d2) == 0.0 ? T(0.0) : T(sqrt(d2));
            sum = sum + t.weight * kernel(len);
        }
        const double len = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
        return sum + (len < 1e-10 ? nugget : T(0.0));
    }
};

// The model of a parameter block, rebuilt only when the block changes. The solver
// evaluates every lag of a map at one parameter point (once per derivative pass), so
// building the model once per point and thread instead of once per lag saves the
// anisotropy matrices' trigonometry at every lag.
template <class T>
class VarfitModelCache {
public:
    // Derivative passes cycle through a few parameter points: one entry per pass.
    static constexpr std::size_t kEntries = 8;

    const VarfitModel<T>& get(std::int32_t type, std::int32_t n, const T* params) {
        const std::size_t size = static_cast<std::size_t>(7 * (n > 0 ? n : 0) + 1);
        for (std::size_t tried = 0; tried < entries_.size(); ++tried) {
            Entry& e = entries_[next_];
            next_ = (next_ + 1) % entries_.size();
            if (e.matches(type, n, params, size)) return e.model;
        }
        if (entries_.size() < kEntries) {
            entries_.emplace_back();
            next_ = entries_.size() - 1;
        }
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        e.type = type;
        e.n = n;
        e.key.assign(params, params + size);
        e.model.build(type, n, params);
        return e.model;
    }

private:
    struct Entry {
        std::int32_t type = -1, n = -1;
        std::vector<T> key;
        VarfitModel<T> model;
        bool matches(std::int32_t t, std::int32_t count, const T* p, std::size_t size) const {
            if (t != type || count != n || key.size() != size) return false;
            for (std::size_t i = 0; i < size; ++i)
                if (!same_bits(key[i], p[i])) return false;
            return true;
        }
    };
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

}  // namespace detail

// The residual of one lag: weight * soft_l1(2 (1 - M(h) - variogram)), M the model
// of the parameter block (7 values per structure, then the nugget weight).
struct VarfitOptimization {
    std::int32_t cov_type;
    std::int32_t n_structures;
    double lag[3];
    double variogram;
    double weight;

    template <class T>
    bool operator()(const T* const* parameters, T* residual) const {
        thread_local detail::VarfitModelCache<T> cache;
        const T m = cache.get(cov_type, n_structures, parameters[0])(lag);
        const T r = soft_l1((T(1.0) - m - variogram) * 2.0);
        residual[0] = weight * r;
        return true;
    }
};

// The fitted structures in parameter order, then the nugget when its sill is
// positive; the sills add up to total_sill. `seed` is not used. Throws
// std::invalid_argument for lists of different lengths, n_structures < 1, range
// bounds out of order, or when no lag keeps a usable weight.
std::vector<Covariance> extract_covariance_from_varmap(
    const points& lags, std::vector<double> variogram, std::vector<double> weight, int n_structures,
    const Covariance::Type& cov_type, double min_r1, double min_r2, double min_r3, double max_r1, double max_r2,
    double max_r3, double total_sill, int n_iterations, double b, double cauchy_loss, double regularization_const,
    double threshold, int seed, int n_threads, bool debug);

}  // namespace geovex
