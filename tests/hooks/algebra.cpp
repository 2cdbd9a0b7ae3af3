// Test entry points for the Jet algebra: Jets with seeded derivative lanes (the
// Python class takes a value only) and their lanes read back, and the dense copy of
// a list of rows and back.
#include <stdexcept>

#include "algebra/jet_ops.hpp"
#include "module/registration.hpp"

namespace geovex {

void register_algebra_hooks(py::module_& t) {
    t.def("make_jet", [](double a, const std::vector<double>& lanes) {
        if (lanes.size() > 7) throw std::invalid_argument("at most 7 lanes");
        Jet j(a);
        for (std::size_t k = 0; k < lanes.size(); ++k) j.v[static_cast<int>(k)] = lanes[k];
        return j;
    });
    t.def("jet_parts", [](const Jet& j) {
        return py::make_tuple(j.a, std::vector<double>(j.v.data(), j.v.data() + 7));
    });
    t.def("dense_round_trip", [](const std::vector<std::vector<double>>& a) {
        const auto m = JetMatrix<double>::from_rows(a);
        return JetMatrix<double>::from_eigen(m.to_eigen("dense_round_trip"));
    });
}

}  // namespace geovex
