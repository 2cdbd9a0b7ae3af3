#pragma once
// One kriging system shared by the targets whose neighbours are the same set of data
// (a unique neighbourhood: every datum in every system), in the dual form: the
// covariances C among the data are factorised once, C = L·Lᵀ, with u = L⁻¹·1 and
// p = L⁻¹·z; a target then needs only v = L⁻¹·c for its covariances c with the data,
// and three dot products: 1ᵀC⁻¹c = u·v, zᵀC⁻¹c = p·v, cᵀC⁻¹c = v·v.
//
// C is held as its lower tiles (tiles::T square; the data that are left for the
// last row of tiles padded to a multiple of tiles::granule with an identity scaled to
// the model's sill, which changes nothing for the data) and
// factorised by a blocked right-looking Cholesky: per block column, the diagonal tile,
// then the tiles below it, then the trailing tiles, each step's tiles independent of
// one another. The steps run on a Team (the threads of one call share one factor) or
// on a SoloTeam (a thread factorising a set of its own); every tile receives the same
// operations in the same order either way, so the factor, and every result, is the
// same whatever the threads. The data stand in increasing index order, so it is also
// the same whichever target met the set first.
//
// A set whose covariances are not comfortably positive definite (a pivot below
// CholeskyKriging::min_pivot_ratio of the sill, as CholeskyKriging refuses) is
// refused; the caller then solves each target's system by the pivoted LDLT. Data at
// one location, which would always be refused, are merged by the callers before
// (coincident.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "estimation/cov_batch.hpp"
#include "estimation/kriging_system.hpp"
#include "estimation/tile_kernels.hpp"
#include "module/threads.hpp"
#include "module/types.hpp"

namespace geovex {

class SharedKriging {
public:
    // Targets solved together: a batch holds rows() rows of `width` values.
    static constexpr std::size_t width = tiles::W;

    // `kernels` are the processor's own unless a test asks for others.
    explicit SharedKriging(const tiles::Kernels& kernels = tiles::kernels()) : kernels_(&kernels) {}

    // Bytes the system of n data holds (its factor, the data and the dual vectors).
    static double bytes_for(std::size_t n);

    // Takes the set `data` (increasing indices into locs and values) and allocates its
    // tiles; nothing is factorised yet (valid() is false).
    void assign(const std::vector<std::size_t>& data, const points& locs, const std::vector<double>& values);
    // The same with the values of the set given in its order (z[a] for data[a]).
    void assign(const std::vector<std::size_t>& data, const points& locs, const double* z);

    // Fills the covariances and factorises them, on every thread of `steps` (a Team or
    // a SoloTeam). True, on every thread alike, when the set is accepted; false when
    // it is refused or the team stopped on an error (which the team then raises).
    template <class Steps>
    bool factor(Steps& steps, const BatchCovariance& cov);

    bool valid() const { return valid_; }
    const std::vector<std::size_t>& data() const { return data_; }
    std::size_t size() const { return data_.size(); }
    // The data's locations, in the set's order.
    const PointColumns& locations() const { return x_; }
    // Rows of a batch: the data, then the padding (zero in a batch, and left zero).
    std::size_t rows() const { return m_ == 0 ? 0 : (m_ - 1) * tiles::T + last_; }

    // V = L⁻¹·V for `batches` batches one after another from V (row i of batch b at
    // V + (b·rows() + i)·width), each tile of L read once for all of them. Each column
    // receives the same operations in the same order whatever the other columns hold.
    template <class Steps>
    void forward(Steps& steps, double* V, std::size_t batches = 1) const;

    // From column b of a solved batch: (u·v, p·v, v·v).
    void products(const double* V, std::size_t b, double& uv, double& pv, double& vv) const;
    double uu() const { return uu_; }
    double up() const { return up_; }

private:
    static std::size_t tile_count(std::size_t m) { return m * (m + 1) / 2; }
    // (row, column) of the t-th of the lower tiles of columns first … m-1, column by
    // column, each from its diagonal tile down.
    static std::pair<std::size_t, std::size_t> tile_at(std::size_t t, std::size_t first, std::size_t m) {
        std::size_t j = first;
        while (t >= m - j) t -= m - j++;
        return {j + t, j};
    }
    // The rows of the i-th row of tiles in use: all of them but in the last row, which
    // holds what is left of the data, padded to a multiple of tiles::granule.
    std::size_t order(std::size_t i) const { return i + 1 == m_ ? last_ : tiles::T; }
    // Tiles stand column of tiles by column of tiles, each column from its diagonal
    // tile down, each tile column-major.
    double* tile(std::size_t i, std::size_t j) const {
        return tiles_ + (j * m_ - j * (j - 1) / 2 + (i - j)) * tiles::T * tiles::T;
    }
    // The tile of row i of the block column being eliminated, packed for update() as
    // its left operand or (`right`) its right one.
    double* packed(std::size_t i, bool right) const {
        return tiles_ + (tile_count(m_) + (right ? m_ : 0) + i) * tiles::T * tiles::T;
    }
    // The covariances of the t-th tile in storage order.
    void fill(std::size_t t, const BatchCovariance& cov) const;
    // u, p and their products, once the factor stands.
    template <class Steps>
    void finish(Steps& steps);

    const tiles::Kernels* kernels_;
    std::vector<std::size_t> data_;
    PointColumns x_;
    std::vector<double> z_, u_, p_, batch_;
    std::unique_ptr<double[]> store_;
    double* tiles_ = nullptr;  // aligned to 64 bytes within store_; the packed tiles follow
    std::size_t m_ = 0;        // tiles per side
    std::size_t last_ = 0;     // rows of the last tile in use
    double sill_ = 0.0;
    double uu_ = 0.0, up_ = 0.0;
    bool valid_ = false;
    bool refused_ = false;
};

template <class Steps>
bool SharedKriging::factor(Steps& steps, const BatchCovariance& cov) {
    const std::size_t m = m_;
    // Written by one thread in a serial stretch, read by all after its barrier.
    steps.serial([&] {
        valid_ = refused_ = false;
        sill_ = cov.zero_lag();
    });
    steps.for_each(static_cast<std::int64_t>(tile_count(m)), [&](std::int64_t t) { fill(t, cov); });
    if (steps.stopped()) return false;
    for (std::size_t k = 0; k < m; ++k) {
        steps.serial([&] {
            const double min_pivot = CholeskyKriging::min_pivot_ratio * sill_;
            if (kernels_->factor_diagonal(tile(k, k), order(k), min_pivot) < order(k)) refused_ = true;
        });
        if (refused_ || steps.stopped()) return false;
        const std::size_t r = m - k - 1;
        if (r == 0) break;
        steps.for_each(static_cast<std::int64_t>(r), [&](std::int64_t i) {
            const std::size_t row = k + 1 + static_cast<std::size_t>(i);
            double* X = tile(row, k);
            kernels_->solve_right(tile(k, k), X, order(row));
            kernels_->pack_rows(X, packed(row, false), order(row));
            kernels_->pack_cols(X, packed(row, true), order(row));
        });
        if (steps.stopped()) return false;
        // The trailing tiles (i, j), k < j <= i, column by column.
        steps.for_each(static_cast<std::int64_t>(tile_count(r)), [&](std::int64_t t) {
            const auto [i, j] = tile_at(static_cast<std::size_t>(t), k + 1, m);
            kernels_->update(packed(i, false), packed(j, true), tile(i, j), i == j, order(i), order(j));
        });
        if (steps.stopped()) return false;
    }
    finish(steps);
    return !steps.stopped();
}

template <class Steps>
void SharedKriging::forward(Steps& steps, double* V, std::size_t batches) const {
    constexpr std::size_t block = tiles::T * width;
    const std::size_t stride = rows() * width;
    for (std::size_t k = 0; k < m_; ++k) {
        steps.serial([&] {
            for (std::size_t b = 0; b < batches; ++b)
                kernels_->solve_left(tile(k, k), V + b * stride + k * block, order(k));
        });
        steps.for_each(static_cast<std::int64_t>(m_ - k - 1), [&](std::int64_t i) {
            const std::size_t row = k + 1 + static_cast<std::size_t>(i);
            for (std::size_t b = 0; b < batches; ++b)
                kernels_->panel(tile(row, k), V + b * stride + k * block, V + b * stride + row * block, order(row));
        });
    }
}

template <class Steps>
void SharedKriging::finish(Steps& steps) {
    const std::size_t n = size();
    steps.serial([&] {
        batch_.assign(rows() * width, 0.0);
        for (std::size_t a = 0; a < n; ++a) {
            batch_[a * width] = 1.0;
            batch_[a * width + 1] = z_[a];
        }
    });
    forward(steps, batch_.data());
    steps.serial([&] {
        u_.resize(n);
        p_.resize(n);
        uu_ = up_ = 0.0;
        for (std::size_t a = 0; a < n; ++a) {
            u_[a] = batch_[a * width];
            p_[a] = batch_[a * width + 1];
            uu_ += u_[a] * u_[a];
            up_ += u_[a] * p_[a];
        }
        std::vector<double>().swap(batch_);
        valid_ = true;
    });
}

}  // namespace geovex
