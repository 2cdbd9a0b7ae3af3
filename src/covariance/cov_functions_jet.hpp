#pragma once
// The Jet instantiation of the parameter-built covariance functions, for automatic
// derivatives in the model fits. Include only where Jets are needed: it brings in Ceres.
#include <ceres/jet.h>

#include "covariance/cov_functions.hpp"

namespace geovex {

using jet = ceres::Jet<double, 7>;

// create_cov of the structure's type and its seven parameters in order.
cov_function_t<jet> create_cov_from_structure(const generic_cov_structure<jet>& s);

// A data lag as Jets with zero derivative parts.
vec3<jet> to_jet_vector(const point& p);

extern template mat3<jet> create_anisotropy_matrix<jet>(jet, jet, jet, const jet&, const jet&, const jet&);
extern template kernel_t<jet> create_cov_kernel<jet>(Covariance::Type);
extern template cov_function_t<jet> create_cov<jet>(const Covariance::Type&, const jet&, const jet&, const jet&,
                                                    const jet&, const jet&, const jet&, const jet&);
extern template cov_function_t<jet> create_nested_cov<jet>(const std::vector<generic_cov_structure<jet>>&, jet);
extern template cov_function_t<jet> create_nested_cov_from_params<jet>(const Covariance::Type&, int, const jet*);

}  // namespace geovex
