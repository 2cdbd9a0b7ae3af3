#pragma once
// Operator bindings as data. A class or module with long, ordered overload lists
// (the algebra's vectors and matrices, the expression nodes) writes each list once as
// a table of rows (Python name, plain C++ function, keyword names) and registers it
// with one loop. Overloads of one name are tried by pybind11 in registration order,
// so the table's order is the interface.
//
// Why function pointers rather than lambdas: pybind11 instantiates its dispatcher once
// per distinct callable *type*. Every lambda is a type of its own, while all plain
// functions of one signature share one type, so a table of fifty operators over a
// handful of signatures costs a handful of instantiations.
//
//   using V = JetList<double>;
//   static const op_table::row<py::class_<V>> rows[] = {
//       op_table::op<py::class_<V>>("__add__", &add),          // positional only
//       op_table::op<py::class_<V>>("__getitem__", &get, {"i"}),
//   };
//   op_table::define(cls, rows);
//
// Keyword names cover the arguments after self for a class and every argument for a
// module; a row without names takes its arguments by position only. Extra pybind11
// options (keep_alive, return policies) do not fit a row: define those directly.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace geovex {
namespace op_table {

namespace py = pybind11;

using erased_fn = void (*)();

template <class Scope>
struct row {
    static constexpr std::size_t max_keywords = 4;
    const char* name;
    erased_fn fn;                          // the function, cast back by `bind`
    void (*bind)(Scope&, const row&);     // the binder of the function's exact signature
    std::array<const char*, max_keywords> keywords;
    std::size_t n_keywords;
};

template <class Scope>
struct is_class_scope : std::true_type {};
template <>
struct is_class_scope<py::module_> : std::false_type {};

template <class Scope, class R, class... A, std::size_t... I>
void def_named(Scope& scope, const row<Scope>& r, R (*f)(A...), std::index_sequence<I...>) {
    scope.def(r.name, f, py::arg(r.keywords[I])...);
}

template <class Scope, class R, class... A>
void bind_as(Scope& scope, const row<Scope>& r) {
    auto* f = reinterpret_cast<R (*)(A...)>(r.fn);
    constexpr std::size_t self = is_class_scope<Scope>::value ? 1 : 0;
    static_assert(sizeof...(A) >= self, "a method takes self first");
    constexpr std::size_t n_named = sizeof...(A) - self;
    if (r.n_keywords == 0) {
        scope.def(r.name, f);
    } else {
        if (r.n_keywords != n_named) throw std::logic_error(std::string("keyword count of ") + r.name);
        def_named(scope, r, f, std::make_index_sequence<n_named>{});
    }
}

// One row: `name` bound to `fn`, with optional keyword names.
template <class Scope, class R, class... A>
row<Scope> op(const char* name, R (*fn)(A...), std::initializer_list<const char*> keywords = {}) {
    row<Scope> r{name, reinterpret_cast<erased_fn>(fn), &bind_as<Scope, R, A...>, {}, keywords.size()};
    if (keywords.size() > row<Scope>::max_keywords) throw std::logic_error(std::string("too many keywords: ") + name);
    std::size_t k = 0;
    for (const char* kw : keywords) r.keywords[k++] = kw;
    return r;
}

// Registers the rows in order.
template <class Scope, std::size_t N>
void define(Scope& scope, const row<Scope> (&rows)[N]) {
    for (const auto& r : rows) r.bind(scope, r);
}

template <class Scope>
void define(Scope& scope, std::initializer_list<row<Scope>> rows) {
    for (const auto& r : rows) r.bind(scope, r);
}

}  // namespace op_table
}  // namespace geovex
