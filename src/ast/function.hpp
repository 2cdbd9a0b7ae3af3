#pragma once
// Function nodes made callable: compiled callables that write plain inputs into the
// argument variables and evaluate the body, and compositions that apply a function
// to other expressions. No tree is copied: the callables share the very nodes of
// their Function, so calling one changes those variables for every tree using them.
#include <cmath>
#include <string>

#include "ast/operators.hpp"

namespace geovex {

template <class T>
using ScalarFunction = std::function<T(const JetList<T>&)>;
template <class T>
using TransFunction = std::function<JetList<T>(const JetMatrix<T>&)>;
template <class T>
using KernelFunction = std::function<T(const JetMatrix<T>&)>;

// Euclidean norm of a list. For Jets the lanes are the square's lanes over twice the
// root, so an all-zero (or empty) list has NaN lanes.
inline double list_norm(const JetList<double>& v) { return norm(v); }
inline Jet list_norm(const JetList<Jet>& v) {
    const Jet s = dot(v, v);
    Jet out;
    out.a = std::sqrt(s.a);
    out.v = s.v / (2.0 * out.a);
    return out;
}

namespace ast_detail {

inline void check_input_count(std::size_t given, std::size_t args, const char* what) {
    if (given > args)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(given) +
                                    " inputs given to a function of " + std::to_string(args) + " arguments");
}

[[noreturn]] inline void empty_input(std::size_t i, const char* what) {
    throw std::invalid_argument(std::string(what) + ": input " + std::to_string(i) +
                                " is empty where its argument reads a first element");
}

}  // namespace ast_detail

}  // namespace geovex
