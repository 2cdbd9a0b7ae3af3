// The scalar classes `Real` (double) and `Jet`: a constructor from a float and eight
// arithmetic methods, each an ordinary method taking one scalar (so an operand that
// does not convert raises TypeError rather than returning NotImplemented).
#include "algebra/algebra_binding.hpp"

namespace geovex {
namespace algebra {

namespace {

template <class T> T add(const T& a, const T& b) { return a + b; }
template <class T> T mul(const T& a, const T& b) { return a * b; }
template <class T> T sub(const T& a, const T& b) { return a - b; }
template <class T> T rsub(const T& a, const T& b) { return b - a; }
template <class T> T div(const T& a, const T& b) { return a / b; }
template <class T> T rdiv(const T& a, const T& b) { return b / a; }
template <class T> T from_float(double x) { return T(x); }

}  // namespace

template <class T>
void register_scalar_methods(py::module_& m, const std::string& prefix) {
    auto cls = class_of<T>(m, prefix);
    cls.def(py::init(&from_float<T>), py::arg("value"));
    using S = py::class_<T>;
    op_table::define<S>(cls, {
        op_table::op<S>("__add__", &add<T>),
        op_table::op<S>("__radd__", &add<T>),
        op_table::op<S>("__mul__", &mul<T>),
        op_table::op<S>("__rmul__", &mul<T>),
        op_table::op<S>("__sub__", &sub<T>),
        op_table::op<S>("__rsub__", &rsub<T>),
        op_table::op<S>("__truediv__", &div<T>),
        op_table::op<S>("__rtruediv__", &rdiv<T>),
    });
}

template <class T>
void register_scalar_text(py::module_& m, const std::string& prefix) {
    class_of<T>(m, prefix).def("__str__", &scalar_text<T>);
}

template void register_scalar_methods<double>(py::module_&, const std::string&);
template void register_scalar_methods<Jet>(py::module_&, const std::string&);
template void register_scalar_text<double>(py::module_&, const std::string&);
template void register_scalar_text<Jet>(py::module_&, const std::string&);

}  // namespace algebra
}  // namespace geovex
