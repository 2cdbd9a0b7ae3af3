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
// CholeskyKriging::min_pivot_ratio of the sill, as CholeskyKriging refuses: a smooth
// model without nugget or with a tiny one, points nearly coincident but further apart
// than the merging reaches) goes on from the block column where the Cholesky refused,
// with diagonal pivoting: each further column takes, among the data left, the one of
// largest variance not yet explained by the data before it (the pivoted LDLᵀ in its
// Cholesky form, as LAPACK's pstrf). The columns are formed in panels of
// `pivot_panel`, one thread choosing each pivot and forming its column against the
// panel's earlier columns (choosing a pivot needs every row's variance, so threads
// sharing that work would meet at every column, and a machine busy with other work
// makes such meetings slow); the trailing tiles then lose the whole panel at once, on
// every thread. Rows are swapped in the columns of the current block column as the
// pivots are chosen, and in those finished before once, at the end. The factorisation
// stops where what is left unexplained is rounding (no pivot above n·ε times the sill):
// the data after that point are, to the model, the data before it up to rounding and
// get no weight, so the system solved is that of the data chosen (a basic solution of
// the system of all). The targets then read that one factor like any other. A set that
// is not positive semi-definite beyond rounding, or whose covariances are not finite,
// is refused; the caller then solves each target's system by the pivoted LDLT. Data at
// one location or closer than 1e-8 are merged by the callers before (coincident.hpp):
// pivoting would keep one of them, whichever rounding favours.
#include <algorithm>
#include <cstdint>
#include <limits>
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
    // Whether the last factorisation went on with pivoting.
    bool pivoted() const { return pivoted_; }
    // The data of the system solved: the set's data (increasing indices), or once
    // pivoted, those chosen, in pivot order.
    const std::vector<std::size_t>& data() const { return data_; }
    std::size_t size() const { return data_.size(); }
    // The data's locations, in the system's order.
    const PointColumns& locations() const { return x_; }
    // Rows of a batch: the data, then the padding (zero in a batch, and left zero).
    std::size_t rows() const { return used_ == 0 ? 0 : (used_ - 1) * tiles::T + last_; }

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
    // Columns of a pivoted panel: narrow, since the one thread that forms a column reads
    // the panel's earlier columns in every row below it, and the other threads wait;
    // wide enough that the trailing tiles, streamed once per panel, do not dominate
    // (measured at 8,000 data: 120 and 240 took 1.1 to 1.6 times as long). A divisor of
    // tiles::T (a panel never spans two block columns) and a multiple of tiles::granule.
    static constexpr std::size_t pivot_panel = 48;
    static_assert(tiles::T % pivot_panel == 0 && pivot_panel % tiles::granule == 0, "panels must tile a block");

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
    std::size_t order(std::size_t i) const { return i + 1 == used_ ? last_ : tiles::T; }
    // Entry (r, c), r >= c, of the lower triangle.
    double& at(std::size_t r, std::size_t c) const {
        return tile(r / tiles::T, c / tiles::T)[r % tiles::T + (c % tiles::T) * tiles::T];
    }
    // Tiles stand column of tiles by column of tiles, each column from its diagonal
    // tile down, each tile column-major.
    double* tile(std::size_t i, std::size_t j) const {
        return tiles_ + (j * m_ - j * (j - 1) / 2 + (i - j)) * tiles::T * tiles::T;
    }
    // The tile of row i of the block column being eliminated (or its columns of a
    // pivoted panel), packed for update() as its left operand or (`right`) its right one.
    double* packed(std::size_t i, bool right) const {
        return tiles_ + (tile_count(m_) + (right ? m_ : 0) + i) * tiles::T * tiles::T;
    }
    // The covariances of the t-th tile in storage order.
    void fill(std::size_t t, const BatchCovariance& cov) const;
    // The tiles below diagonal tile k, once their block column is formed (`solve`: by
    // the triangular solve against it), packed; then the trailing tiles updated.
    template <class Steps>
    void update_trailing(Steps& steps, std::size_t k, bool solve);
    // The pivoted factorisation from block column k0 on.
    template <class Steps>
    bool factor_pivoted(Steps& steps, std::size_t k0);
    // Its steps:
    void panel(std::size_t s0);          // the columns of the panel from s0 (one thread)
    void pivot(std::size_t j);           // column j's pivot chosen and swapped in
    void eliminate(std::size_t j);       // column j formed, the variances left updated
    void pack_panel(std::size_t i, std::size_t s0);    // tile row i's part of it, packed
    void update_panel(std::size_t t, std::size_t s0);  // trailing tile t loses the panel
    void conclude();                     // the rank reached, or a refusal (one thread)
    void reorder_column(std::size_t c);  // the later swaps in finished column c
    void truncate();                     // the data and layout of the rank (one thread)
    // u, p and their products, once the factor stands.
    template <class Steps>
    void finish(Steps& steps);

    const tiles::Kernels* kernels_;
    std::vector<std::size_t> data_;
    PointColumns x_;
    std::vector<double> z_, u_, p_, batch_;
    struct Release {
        void operator()(double* p) const;
    };
    std::unique_ptr<double[], Release> store_;
    double* tiles_ = nullptr;  // store_, aligned to 64 bytes; the packed tiles follow
    std::size_t m_ = 0;        // tiles per side
    std::size_t used_ = 0;     // tiles per side in use (fewer when pivoting stopped early)
    std::size_t last_ = 0;     // rows of the last tile in use
    std::size_t last_all_ = 0;  // ... when every datum is
    double sill_ = 0.0;
    double uu_ = 0.0, up_ = 0.0;
    bool valid_ = false;
    bool refused_ = false;

    // Pivoting: the diagonal tile being factorised as it was (restored on a refusal),
    // the variances left (d_), the pivot swapped into each column from start_ on, the
    // pivot's row in its panel, the row of the largest variance left (next_), and where
    // the factorisation stopped or why it was refused (failed_).
    std::vector<double> saved_, d_, prow_;
    std::vector<std::size_t> swaps_;
    std::size_t start_ = 0, rank_ = 0, next_ = 0;
    double tol_ = 0.0;
    bool pivoted_ = false, stop_ = false, failed_ = false;
};

template <class Steps>
void SharedKriging::update_trailing(Steps& steps, std::size_t k, bool solve) {
    const std::size_t m = m_, r = m - k - 1;
    if (r == 0) return;
    steps.for_each(static_cast<std::int64_t>(r), [&](std::int64_t i) {
        const std::size_t row = k + 1 + static_cast<std::size_t>(i);
        double* X = tile(row, k);
        if (solve) kernels_->solve_right(tile(k, k), X, order(row));
        kernels_->pack_rows(X, packed(row, false), order(row), tiles::T);
        kernels_->pack_cols(X, packed(row, true), order(row), tiles::T);
    });
    if (steps.stopped()) return;
    // The trailing tiles (i, j), k < j <= i, column by column.
    steps.for_each(static_cast<std::int64_t>(tile_count(r)), [&](std::int64_t t) {
        const auto [i, j] = tile_at(static_cast<std::size_t>(t), k + 1, m);
        kernels_->update(packed(i, false), packed(j, true), tile(i, j), i == j, order(i), 0, order(j), tiles::T);
    });
}

template <class Steps>
bool SharedKriging::factor(Steps& steps, const BatchCovariance& cov) {
    const std::size_t m = m_;
    // Written by one thread in a serial stretch, read by all after its barrier; the
    // flags are never written again before the next factorisation, so no thread that has
    // yet to read one can miss it.
    steps.serial([&] {
        valid_ = refused_ = pivoted_ = stop_ = failed_ = false;
        used_ = m_;
        last_ = last_all_;
        sill_ = cov.zero_lag();
    });
    steps.for_each(static_cast<std::int64_t>(tile_count(m)), [&](std::int64_t t) { fill(t, cov); });
    if (steps.stopped()) return false;
    for (std::size_t k = 0; k < m; ++k) {
        steps.serial([&] {
            const double min_pivot = CholeskyKriging::min_pivot_ratio * sill_;
            double* D = tile(k, k);
            std::copy(D, D + tiles::T * tiles::T, saved_.data());
            if (kernels_->factor_diagonal(D, order(k), min_pivot) < order(k)) {
                // Refused: the block as the columns before left it, to go on from.
                std::copy(saved_.begin(), saved_.end(), D);
                refused_ = true;
            }
        });
        if (steps.stopped()) return false;
        if (refused_) return factor_pivoted(steps, k);
        update_trailing(steps, k, true);
        if (steps.stopped()) return false;
    }
    finish(steps);
    return !steps.stopped();
}

template <class Steps>
bool SharedKriging::factor_pivoted(Steps& steps, std::size_t k0) {
    const std::size_t n = size();
    steps.serial([&] {
        pivoted_ = true;
        start_ = k0 * tiles::T;
        rank_ = n;
        swaps_.clear();
        // Pivots of a model without positive variance explain nothing.
        if (!(sill_ > 0.0)) failed_ = true;
        tol_ = double(n) * std::numeric_limits<double>::epsilon() * sill_;
    });
    if (failed_ || steps.stopped()) return false;
    for (std::size_t s0 = start_; s0 < n; s0 += pivot_panel) {
        steps.serial([&] { panel(s0); });
        if (failed_ || steps.stopped()) return false;
        if (stop_ || s0 + pivot_panel >= n) break;
        const std::size_t k = s0 / tiles::T;
        steps.for_each(static_cast<std::int64_t>(m_ - k),
                       [&](std::int64_t i) { pack_panel(k + static_cast<std::size_t>(i), s0); });
        if (steps.stopped()) return false;
        steps.for_each(static_cast<std::int64_t>(tile_count(m_ - k)),
                       [&](std::int64_t t) { update_panel(static_cast<std::size_t>(t), s0); });
        if (steps.stopped()) return false;
    }
    steps.serial([&] { conclude(); });
    if (failed_ || steps.stopped()) return false;
    steps.for_each(static_cast<std::int64_t>(rank_), [&](std::int64_t c) { reorder_column(static_cast<std::size_t>(c)); });
    steps.serial([&] { truncate(); });
    if (steps.stopped()) return false;
    finish(steps);
    return !steps.stopped();
}

template <class Steps>
void SharedKriging::forward(Steps& steps, double* V, std::size_t batches) const {
    constexpr std::size_t block = tiles::T * width;
    const std::size_t stride = rows() * width;
    for (std::size_t k = 0; k < used_; ++k) {
        steps.serial([&] {
            for (std::size_t b = 0; b < batches; ++b)
                kernels_->solve_left(tile(k, k), V + b * stride + k * block, order(k));
        });
        steps.for_each(static_cast<std::int64_t>(used_ - k - 1), [&](std::int64_t i) {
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
