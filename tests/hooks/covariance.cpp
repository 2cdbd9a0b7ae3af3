// Test entry points for the covariance internals: type names, text forms, arbitrary
// (type, kernel) pairings, kernel tables, and the parameter-built covariance
// functions in plain and Jet arithmetic.
#include <sstream>
#include <stdexcept>

#include "module/registration.hpp"

#include "covariance/cov_functions_jet.hpp"
#include "covariance/covariance.hpp"
#include "covariance/covariance_computer.hpp"

namespace geovex {

namespace {

// The integer is not checked here, so how a value that names no enumerator is treated rests with
// the function that receives the type.
Covariance::Type as_type(int t) { return static_cast<Covariance::Type>(t); }

// Turns plain values into jets and sets a unit derivative on the chosen ones. With values {5, 8}
// and active {1}, the jet holding 8 gets v[0] = 1, so slot 0 of whatever is computed from these
// jets is the partial derivative in the second value. An index listed twice seeds two slots, which
// then carry the same derivative.
std::vector<jet> seeded_jets(const std::vector<double>& values, const std::vector<int>& active) {
    // A jet has seven derivative slots, and v[j] below is indexed by position in active, so an
    // eighth entry would write past them.
    if (active.size() > 7) throw std::invalid_argument("at most 7 active parameters");
    std::vector<jet> out;
    for (double v : values) out.emplace_back(v);
    // A negative index becomes a huge size_t in the cast, so at() throws std::out_of_range for it
    // just as for an index past the last value.
    for (std::size_t j = 0; j < active.size(); ++j) out.at(static_cast<std::size_t>(active[j])).v[j] = 1.0;
    return out;
}

// The list has seven entries however many slots were seeded, so callers read only the first
// active.size() of them.
py::tuple jet_result(const jet& r) {
    std::vector<double> d(r.v.data(), r.v.data() + 7);
    return py::make_tuple(r.a, d);
}

// Seven parameters per structure and one more: n = 2 needs 15 and n = 0 needs 1. It has to run
// before params.data() is handed on, since the bare pointer carries no length.
void check_params(int n, const std::vector<double>& params) {
    if (n < 0 || params.size() != static_cast<std::size_t>(7 * n + 1))
        throw std::invalid_argument("expected 7 * n + 1 parameters");
}

}  // namespace

void register_covariance_hooks(py::module_& t) {
    // Covariance types travel to and from Python as plain integers; the number returned here is
    // what the other hooks pass to as_type.
    t.def("parse_cov_type", [](const std::string& s) { return static_cast<int>(parse_cov_type(s)); });
    t.def("cov_type_name", [](int type) { return cov_type_name(as_type(type)); });
    t.def("kernel_from_type", [](int type) { return kernel_from_type(as_type(type)); });
    t.def("nugget_kernel", []() { return Kernel(&nugget_kernel); });
    t.def("idw_kernel", []() { return Kernel(&idw_kernel); });
    // Type and kernel are independent arguments, so the kernel need not be the one
    // kernel_from_type gives for that type.
    t.def("make_covariance", [](int type, double sill, const Ellipsoid& e, const Kernel& k) {
        return Covariance(as_type(type), sill, e, k);
    });
    t.def("covariance_text", [](const Covariance& c) {
        std::ostringstream os;
        os << c;
        return os.str();
    });
    t.def("covariances_text", [](const std::vector<Covariance>& covs) {
        std::ostringstream os;
        os << covs;
        return os.str();
    });
    t.def("get_kernel", &get_kernel);
    t.def("cov_computer", &create_cov_computer);

    // Plain arithmetic.
    t.def("anisotropy_matrix", [](double r1, double r2, double r3, double a1, double a2, double a3) {
        return matrix3(create_anisotropy_matrix<double>(r1, r2, r3, a1, a2, a3));
    });
    t.def("cov_kernel", [](int type, double h) { return create_cov_kernel<double>(as_type(type))(h); });
    t.def("cov", [](int type, const std::vector<double>& p, const point& h) {
        if (p.size() != 7) throw std::invalid_argument("expected 7 parameters");
        return create_cov<double>(as_type(type), p[0], p[1], p[2], p[3], p[4], p[5], p[6])(h);
    });
    t.def("nested_cov", [](const std::vector<int>& types, const std::vector<std::vector<double>>& params,
                           double nugget, const point& h) {
        std::vector<generic_cov_structure<double>> s;
        // The loop counts over types but also indexes params, so the lengths must agree first.
        if (types.size() != params.size()) throw std::invalid_argument("one type per structure");
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (params[i].size() != 7) throw std::invalid_argument("expected 7 parameters");
            // The structure gets only a pointer to its parameters, hence the length test just
            // before. With no structures the loop is skipped and the nugget alone reaches
            // create_nested_cov.
            s.emplace_back(as_type(types[i]), params[i].data());
        }
        return create_nested_cov<double>(s, nugget)(h);
    });
    // One type serves all n structures here, whereas nested_cov takes a type for each.
    t.def("nested_cov_from_params", [](int type, int n, const std::vector<double>& params, const point& h) {
        check_params(n, params);
        return create_nested_cov_from_params<double>(as_type(type), n, params.data())(h);
    });

    // Jet arithmetic: derivative slot j belongs to the parameter at index active[j].
    t.def("jet_anisotropy_matrix", [](const std::vector<double>& p, const std::vector<int>& active) {
        if (p.size() != 6) throw std::invalid_argument("expected 6 parameters");
        auto j = seeded_jets(p, active);
        const mat3<jet> M = create_anisotropy_matrix<jet>(j[0], j[1], j[2], j[3], j[4], j[5]);
        py::list rows;
        // Entries are appended row by row, so M(r, c) lands at index 3 * r + c: M(1, 2) is item 5
        // of the flat list.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rows.append(jet_result(M(r, c)));
        return rows;
    });
    // The lag h is the only seeded input, in slot 0, so the first derivative returned is the
    // kernel's slope in h.
    t.def("jet_cov_kernel", [](int type, double h) { return jet_result(create_cov_kernel<jet>(as_type(type))(jet(h, 0))); });
    t.def("jet_cov", [](int type, const std::vector<double>& p, const point& h, const std::vector<int>& active) {
        if (p.size() != 7) throw std::invalid_argument("expected 7 parameters");
        auto j = seeded_jets(p, active);
        generic_cov_structure<jet> s(as_type(type), j.data());
        return jet_result(create_cov_from_structure(s)(to_jet_vector(h)));
    });
    t.def("jet_nested_cov", [](const std::vector<int>& types, const std::vector<std::vector<double>>& params,
                               double nugget, const point& h, const std::vector<int>& active) {
        // Flattened as the structures' parameters in order, then the nugget.
        if (types.size() != params.size()) throw std::invalid_argument("one type per structure");
        // Flattening lets one active list reach across structures: parameter k of structure i sits
        // at 7 * i + k. With two structures the nugget is at 14, so active {14, 0} puts the
        // nugget's derivative in slot 0 and that of the first structure's first parameter in slot
        // 1.
        std::vector<double> flat;
        for (const auto& p : params) {
            if (p.size() != 7) throw std::invalid_argument("expected 7 parameters");
            flat.insert(flat.end(), p.begin(), p.end());
        }
        // The nugget must go last: the loop below finds structure i at offset 7 * i, and j.back()
        // is read as the nugget. It also keeps j from being empty when there are no structures.
        flat.push_back(nugget);
        auto j = seeded_jets(flat, active);
        std::vector<generic_cov_structure<jet>> s;
        for (std::size_t i = 0; i < types.size(); ++i) s.emplace_back(as_type(types[i]), j.data() + 7 * i);
        return jet_result(create_nested_cov<jet>(s, j.back())(to_jet_vector(h)));
    });
    t.def("jet_nested_cov_from_params", [](int type, int n, const std::vector<double>& params, const point& h,
                                           const std::vector<int>& active) {
        check_params(n, params);
        // Indices in active count through the whole params list, from 0 to 7 * n.
        auto j = seeded_jets(params, active);
        return jet_result(create_nested_cov_from_params<jet>(as_type(type), n, j.data())(to_jet_vector(h)));
    });
}

}  // namespace geovex
