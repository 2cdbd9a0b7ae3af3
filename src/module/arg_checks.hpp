#pragma once
// Checks of numeric arguments, made before any work (and any thread) starts. Each
// throws std::invalid_argument naming the argument as its caller passes it, for
// example "power_a must be finite (got nan)".
#include <string>

namespace geovex {

// A double as the messages show it: the shortest default form ("0", "1e-300",
// "nan", "inf").
std::string number_text(double value);

// NaN refused; infinities pass.
void require_not_nan(double value, const std::string& name);
// NaN and infinities refused.
void require_finite(double value, const std::string& name);
// Anything but a finite value above 0 refused.
void require_positive(double value, const std::string& name);

}  // namespace geovex
