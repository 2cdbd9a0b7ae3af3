/*
 * Builds orthogonal matrices from random draws by QR and from data by SVD, and turns singular
 * values into a scaling and its inverse. The two functions that need scaled singular values share
 * one helper, which takes the caller's name for its messages, while principal_axes runs its own
 * SVD for V alone. Sizes or values are tested before a factorisation starts, and an SVD's status
 * before its factors are read. No state is kept between calls, but random_rotation advances the
 * caller's engine.
 */
#include "fitting/rotation.hpp"

#include <Eigen/QR>
#include <algorithm>
#include <Eigen/SVD>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "fitting/svd_info.hpp"

namespace geovex {

Eigen::MatrixXd random_rotation(int N, engine& eng, const std::string& what) {
    if (N < 0) throw std::bad_alloc();
    // The product is formed in double, so a large N cannot overflow int. It asks for three N x N
    // matrices: N = 1000 gives 24,000,000 bytes.
    check_fits_in_memory(3.0 * double(N) * double(N) * sizeof(double),
                         what + ": a random rotation of N = " + std::to_string(N));
    if (N == 0) return Eigen::MatrixXd(0, 0);
    Eigen::MatrixXd G(N, N);
    NormalDraw normal;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) G(i, j) = normal(eng);
    Eigen::FullPivHouseholderQR<Eigen::MatrixXd> qr(G);
    return qr.matrixQ();
}

namespace {

// The decomposition for a caller of its own, named in the refusals.
std::tuple<Eigen::VectorXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> svd_decomposition(
    const Eigen::MatrixXd& A, bool is_surface, const std::string& what) {
    // The decomposition of a non-finite matrix does not converge and leaves its
    // factors unset.
    if (!A.allFinite()) throw std::invalid_argument(what + ": the matrix holds NaN or infinity");
    const double rows = static_cast<double>(A.rows());
    const double cols = static_cast<double>(A.cols());
    const Eigen::Index k = std::min(A.rows(), A.cols());
    // Returning here also keeps zero rows or columns out of the divisions that give f.
    if (k == 0)
        return {Eigen::VectorXd(0), Eigen::MatrixXd(A.rows(), 0), Eigen::MatrixXd(A.cols(), 0), Eigen::VectorXd(0)};
    Eigen::BDCSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (!svd_factors_set(svd)) throw std::invalid_argument(what + ": the decomposition failed");
    // For 100 rows and 4 columns f is 4 / 10 = 0.4, or 4 / 20 = 0.2 for a surface.
    const double f = is_surface ? cols / std::sqrt(rows * cols) : cols / std::sqrt(rows);
    Eigen::VectorXd s = svd.singularValues();
    // Evaluated into its own vector before s is moved from in the return.
    Eigen::VectorXd scaled = f * s;
    return {std::move(s), svd.matrixU(), svd.matrixV(), std::move(scaled)};
}

}  // namespace

std::tuple<Eigen::VectorXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::VectorXd> compute_svd_decomposition(
    const Eigen::MatrixXd& A, bool is_surface) {
    return svd_decomposition(A, is_surface, "compute_svd_decomposition");
}

Eigen::MatrixXd principal_axes(const Eigen::MatrixXd& A) {
    if (A.rows() < A.cols() || A.cols() == 0 || !A.allFinite())
        throw std::invalid_argument("principal_axes: needs a finite matrix with at least as many rows as columns");
    Eigen::BDCSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinV);
    if (!svd_factors_set(svd)) throw std::invalid_argument("principal_axes: the decomposition failed");
    return svd.matrixV();
}

std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd> compute_optimum_rotation(
    const Eigen::MatrixXd& A, bool is_surface, bool is_ppmt) {
    // With rows >= cols, V is d x d and sigma has d entries, so the loop below fills both
    // diagonals completely.
    if (A.rows() < A.cols())
        throw std::invalid_argument("compute_optimum_rotation: the matrix needs at least as many rows as columns (" +
                                    std::to_string(A.rows()) + " rows, " + std::to_string(A.cols()) +
                                    " columns)");
    const auto [s, U, V, sigma] = svd_decomposition(A, is_surface, "compute_optimum_rotation");
    (void)s;
    (void)U;
    const Eigen::Index d = A.cols();
    Eigen::MatrixXd M1 = Eigen::MatrixXd::Zero(d, d);
    Eigen::MatrixXd M2 = Eigen::MatrixXd::Zero(d, d);
    for (Eigen::Index i = 0; i < sigma.size(); ++i) {
        // A vanishing sigma would make 1 / sigma blow up, so that axis is left unscaled. Otherwise
        // sigma = 0.5 gives 2 in M1 and 0.5 in M2.
        if (sigma[i] < 1e-30 || is_ppmt) {
            M1(i, i) = 1.0;
            M2(i, i) = 1.0;
        } else {
            M1(i, i) = 1.0 / sigma[i];
            M2(i, i) = sigma[i];
        }
    }
    // M1 and M2 are inverse diagonals and V is orthogonal, so the second matrix undoes the first
    // and the fourth undoes the third, up to rounding.
    return {V * M1, M2 * V.transpose(), M1 * V.transpose(), V * M2};
}

}  // namespace geovex
