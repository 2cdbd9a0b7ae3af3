#pragma once
// Checks shared by the covariance fits, made before a problem is built.
#include <stdexcept>
#include <string>

namespace geovex {

// A bound pair the solver could only refuse: lower above upper, or either NaN.
// Equal bounds pass (the solver then returns the starting point, a documented result).
inline void check_bound_order(double lower, double upper, const std::string& name, const std::string& what) {
    if (!(lower <= upper))
        throw std::invalid_argument(what + ": the bounds of " + name + " are out of order (lower " +
                                    std::to_string(lower) + ", upper " + std::to_string(upper) + ")");
}

}  // namespace geovex
