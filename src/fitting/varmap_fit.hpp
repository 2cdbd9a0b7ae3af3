#pragma once
// A nested model (n structures of one kernel and a nugget) fitted by bounded least
// squares to a variogram map: lag vectors with their variogram values and weights.
#include <cstdint>
#include <vector>

#include "covariance/cov_functions_jet.hpp"
#include "covariance/covariance.hpp"
#include "fitting/soft_l1.hpp"
#include "module/types.hpp"

namespace geovex {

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
        const cov_function_t<T> model =
            create_nested_cov_from_params<T>(static_cast<Covariance::Type>(cov_type), n_structures, parameters[0]);
        const T m = model(vec3<T>(T(lag[0]), T(lag[1]), T(lag[2])));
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
