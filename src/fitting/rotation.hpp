#pragma once
// Random orthogonal matrices and the principal-axes rotation of a data matrix.
#include <Eigen/Core>
#include <string>
#include <tuple>

#include "module/random.hpp"

namespace geovex {

// The Q factor of an N x N matrix of standard normal draws (row by row from eng),
// without sign normalisation: the determinant may be +1 or -1. Negative N throws
// std::bad_alloc, as the allocation of such a matrix would; a size this machine
// cannot hold is refused naming `what`, the call made.
Eigen::MatrixXd random_rotation(int N, engine& eng, const std::string& what);

// (s, U, V, f * s): thin SVD of A (no centring), singular values decreasing;
// f = cols / sqrt(rows), or cols / sqrt(rows * cols) for surfaces. Throws
// std::invalid_argument for a matrix holding NaN or infinity.
std::tuple<Eigen::VectorXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> compute_svd_decomposition(
    const Eigen::MatrixXd& A, bool is_surface);

// (V M1, M2 V^T, M1 V^T, V M2) with M1 = diag(1 / sigma), M2 = diag(sigma) (1 where
// sigma < 1e-30, and everywhere for PPMT). A needs at least as many rows as columns
// (std::invalid_argument otherwise).
std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd> compute_optimum_rotation(
    const Eigen::MatrixXd& A, bool is_surface, bool is_ppmt);

// V of compute_svd_decomposition(A) alone: the same decomposition without U, which
// leaves V and the singular values unchanged. PPMT's principal-axes rotation is
// (V, V^T); A must be finite with at least as many rows as columns.
Eigen::MatrixXd principal_axes(const Eigen::MatrixXd& A);

}  // namespace geovex
