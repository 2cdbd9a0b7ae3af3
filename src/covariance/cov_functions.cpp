// The double instantiation of the parameter-built covariance functions.
#include "covariance/cov_functions_impl.hpp"

namespace geovex {

// These definitions pair with the extern template lines in the header, which stop other
// translation units from instantiating the bodies themselves. A signature changed in one place
// must change in both.
template mat3<double> create_anisotropy_matrix<double>(double, double, double, const double&, const double&,
                                                       const double&);
template kernel_t<double> create_cov_kernel<double>(Covariance::Type);
// The helper structs behind the returned std::function are instantiated implicitly from here, so
// they need no lines of their own.
template cov_function_t<double> create_cov<double>(const Covariance::Type&, const double&, const double&,
                                                   const double&, const double&, const double&, const double&,
                                                   const double&);
template cov_function_t<double> create_nested_cov<double>(const std::vector<generic_cov_structure<double>>&,
                                                          double);
template cov_function_t<double> create_nested_cov_from_params<double>(const Covariance::Type&, int,
                                                                      const double*);

}  // namespace geovex
