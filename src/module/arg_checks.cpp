/*
 * Turns a failed test on a double into an exception carrying the argument's name and, except in
 * the plain NaN check, the refused value as text.
 */
#include "module/arg_checks.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace geovex {

std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

void require_not_nan(double value, const std::string& name) {
    if (std::isnan(value)) throw std::invalid_argument(name + " is NaN");
}

void require_finite(double value, const std::string& name) {
    if (!std::isfinite(value)) throw std::invalid_argument(name + " must be finite (got " + number_text(value) + ")");
}

void require_positive(double value, const std::string& name) {
    // Negating the whole condition also refuses NaN, which compares false with 0; positive
    // infinity is stopped by isfinite.
    if (!(value > 0.0 && std::isfinite(value)))
        throw std::invalid_argument(name + " must be positive and finite (got " + number_text(value) + ")");
}

}  // namespace geovex
