// The Jet instantiation lives apart so that the double path compiles without Ceres.
#include "covariance/cov_functions_jet.hpp"

#include "covariance/cov_functions_impl.hpp"

namespace geovex {

// Each line answers an extern template declaration in the Jet header; without it, users of that
// header would fail to link.
template mat3<jet> create_anisotropy_matrix<jet>(jet, jet, jet, const jet&, const jet&, const jet&);
template kernel_t<jet> create_cov_kernel<jet>(Covariance::Type);
template cov_function_t<jet> create_cov<jet>(const Covariance::Type&, const jet&, const jet&, const jet&,
                                             const jet&, const jet&, const jet&, const jet&);
template cov_function_t<jet> create_nested_cov<jet>(const std::vector<generic_cov_structure<jet>>&, jet);
template cov_function_t<jet> create_nested_cov_from_params<jet>(const Covariance::Type&, int, const jet*);

// The seven entries match the seven derivative slots of jet, one slot for each parameter of a
// single structure.
cov_function_t<jet> create_cov_from_structure(const generic_cov_structure<jet>& s) {
    const auto& p = s.params;
    return create_cov<jet>(s.type, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
}

// The lag is data and not a fitted parameter, so its coordinates enter as constants.
vec3<jet> to_jet_vector(const point& p) { return vec3<jet>(jet(p[0]), jet(p[1]), jet(p[2])); }

}  // namespace geovex
