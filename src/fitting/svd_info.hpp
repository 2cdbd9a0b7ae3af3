#pragma once
// Eigen's SVDs refuse a matrix holding NaN or infinity (or one that overflows once
// scaled) by setting info() and leaving U, V and the singular values unset; solve(),
// matrixU() and the rest would then read memory that was never written.
#include <Eigen/Core>

namespace geovex {

template <class SVD>
bool svd_factors_set(const SVD& svd) {
    return svd.info() == Eigen::Success || svd.info() == Eigen::NoConvergence;
}

}  // namespace geovex
