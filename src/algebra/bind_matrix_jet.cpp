// The JetMatrix class.
#include "algebra/bind_matrix_impl.hpp"

namespace geovex {
namespace algebra {

template void register_matrix_methods<Jet>(py::module_&, const std::string&);
template void register_matrix_constructor<Jet>(py::module_&, const std::string&, int);
template void register_matrix_io<Jet>(py::module_&, const std::string&);

}  // namespace algebra
}  // namespace geovex
