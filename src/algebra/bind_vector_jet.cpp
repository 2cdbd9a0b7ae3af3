// The JetVector class.
#include "algebra/bind_vector_impl.hpp"

namespace geovex {
namespace algebra {

template void register_vector_methods<Jet>(py::module_&, const std::string&);
template void register_vector_constructor<Jet>(py::module_&, const std::string&, int);
template void register_vector_io<Jet>(py::module_&, const std::string&);

}  // namespace algebra
}  // namespace geovex
