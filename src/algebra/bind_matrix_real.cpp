// The RealMatrix class.
#include "algebra/bind_matrix_impl.hpp"

namespace geovex {
namespace algebra {

// These instantiations supply the double versions that bind_algebra.cpp calls, as it sees only the
// templates' declarations.
template void register_matrix_methods<double>(py::module_&, const std::string&);
template void register_matrix_constructor<double>(py::module_&, const std::string&, int);
template void register_matrix_io<double>(py::module_&, const std::string&);

}  // namespace algebra
}  // namespace geovex
