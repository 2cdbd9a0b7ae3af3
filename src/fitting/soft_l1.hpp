#pragma once
// The residual damping every least-squares fit of the fitting area applies: linear
// up to |r| = 1, then growing like a square root, so a few wild residuals cannot
// dominate a fit. Templated so Jets carry their derivatives through it.
#include <cmath>

namespace geovex {

template <class T>
T soft_l1(const T& r) {
    using std::abs;
    using std::sqrt;
    const T a = abs(r);
    if (a > T(1.0)) {
        const T damped = T(2.0) * sqrt(a) - T(1.0);
        return r < T(0.0) ? -damped : damped;
    }
    return r;
}

}  // namespace geovex
