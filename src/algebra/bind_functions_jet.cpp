// The Jet family's element-wise functions, pow and map.
#include "algebra/bind_functions_impl.hpp"

namespace geovex {
namespace algebra {

template void register_functions<Jet>(py::module_&, const std::string&);

}  // namespace algebra
}  // namespace geovex
