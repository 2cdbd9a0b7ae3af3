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
// the system of all). The targets then read that one factor like any other.
//
// A set that is not positive semi-definite beyond rounding (a nested model with a
// negative sill or nugget, a difference of two structures) is factorised again from its
// covariances, as a symmetric indefinite system: P·A·Pᵀ = L·D·Lᵀ with Bunch-Kaufman
// pivoting (D of 1×1 and 2×2 blocks, L unit lower, held in the tiles with its ones on the
// diagonal so that the forward solves serve it unchanged). For ordinary kriging A is
// the bordered system itself (the unbiasedness row and column enter as one more row,
// wherever the pivoting moves it): with an indefinite C, 1ᵀC⁻¹1 may vanish, and
// eliminating the border through it would not be stable. The columns are formed in
// the same panels, on one thread, each against the panel's earlier columns (the
// pivot's choice needs the column updated, and at times a second one); the trailing
// tiles then lose L·Wᵀ of the panel (W = L·D, the columns as updated) on every thread,
// through the same packed kernels. A 2×2 block that would straddle two panels is
// formed whole by the first, whose trailing update then takes both its columns (a
// granule deeper, zeros after them): half a block's update would leave what is left
// unsymmetric, which the swaps to come must not meet. Row swaps are
// applied at once to every finished column: they are rare here, and far cheaper than
// the arithmetic. A zero pivot (a singular system) gives no weight to its component,
// as the per-target LDLT does. Only a set whose covariances are not finite is refused;
// the caller then solves each target's system by the pivoted LDLT. Data at one
// location or closer than 1e-8 are merged by the callers before (coincident.hpp):
// pivoting would keep one of them, whichever rounding favours.
//
// A model without variance whose covariances among the set all vanish (no structure,
// or structures that cancel exactly) is the zero model: no datum explains anything,
// so none carries weight, nor does the unbiasedness row, as the per-target LDLT gives
// it whatever its size (its whole diagonal is zero). Such a set is not factorised: it
// stands as a system of no rows (zero()), whose targets the callers give 0 in
// ordinary kriging and the mean in simple kriging. Bunch-Kaufman would pair the border
// row with a datum and hand every target that datum's value, a solution of the
// singular system too, but not the one the smaller systems give.
//
// Every choice that sends the threads of a Team one way or another (refused, stopped,
// indefinite) is made through Team::decide, which hands every thread the same answer:
// a flag rank 0 sets in a serial step could be overwritten by its next serial step
// before a thread slow to leave the barrier between has read it.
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
    // a SoloTeam), once per assign(). True, on every thread alike, when the set is
    // accepted; false when it is refused or the team stopped on an error (which the
    // team then raises). `bordered`: ordinary kriging, whose unbiasedness row joins the
    // system where it is factorised as indefinite (bordered() then tells).
    template <class Steps>
    bool factor(Steps& steps, const BatchCovariance& cov, bool bordered = false);

    bool valid() const { return valid_; }
    // Whether the last factorisation went on with pivoting (either kind).
    bool pivoted() const { return pivoted_; }
    // Whether the set's covariances all vanish: the one accepted system of no rows
    // (any other keeps at least its first pivot).
    bool zero() const { return valid_ && data_.empty(); }
    // Whether it was factorised as symmetric indefinite, and with the border row.
    bool indefinite() const { return indefinite_; }
    bool bordered() const { return border_ != npos; }
    // The rows of the system solved, each a datum: the set's data (increasing indices),
    // or once pivoted, those chosen, in pivot order; `npos` stands for the border row.
    const std::vector<std::size_t>& data() const { return data_; }
    std::size_t size() const { return data_.size(); }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The right-hand side of target t in the system's order (size() values into c;
    // `scratch` as many): its covariances with the data, and 1 for the border row.
    void column(const BatchCovariance& cov, const point& t, double* c, double* scratch) const;
    // Rows of a batch: the data, then the padding (zero in a batch, and left zero).
    std::size_t rows() const { return used_ == 0 ? 0 : (used_ - 1) * tiles::T + last_; }

    // V = L⁻¹·V for `batches` batches one after another from V (row i of batch b at
    // V + (b·rows() + i)·width), each tile of L read once for all of them. Each column
    // receives the same operations in the same order whatever the other columns hold.
    template <class Steps>
    void forward(Steps& steps, double* V, std::size_t batches = 1) const;

    // From column b of a solved batch: (u·v, p·v, v·v), D⁻¹ between where the factor is
    // indefinite; with the border row, u·v is 0, p·v is the estimate and v·v is wᵀf.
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
    // What a serial step of the factorisations decides for the team.
    enum Course : int { go = 0, stopped_early = 1, not_semidefinite = 2, refused = 3 };

    // The tile layout of n rows.
    void set_layout(std::size_t n);
    // Whether the covariances as filled all vanish under a model without variance; if
    // so, the system becomes one of no rows.
    template <class Steps>
    bool vanishes(Steps& steps);
    // The pivoted factorisation from block column k0 on.
    template <class Steps>
    bool factor_pivoted(Steps& steps, std::size_t k0, const BatchCovariance& cov, bool bordered);
    // Its steps:
    int panel(std::size_t s0);           // the columns of the panel from s0 (one thread)
    void pivot(std::size_t j);           // column j's pivot chosen and swapped in
    void eliminate(std::size_t j);       // column j formed, the variances left updated
    void pack_panel(std::size_t i, std::size_t s0);    // tile row i's part of it, packed
    // Trailing tile t loses the panel (of `depth` columns as packed).
    void update_panel(std::size_t t, std::size_t s0, std::size_t depth = pivot_panel);
    int conclude();                      // the rank reached, or a refusal (one thread)
    void reorder_column(std::size_t c);  // the later swaps in finished column c
    void truncate();                     // the data and layout of the rank (one thread)
    // The data, values and locations in the factor's order: the swap of position j with
    // swaps_[j - first], for j from `first` on.
    void permute_rows(std::size_t first);

    // The symmetric indefinite factorisation of the set (bordered for ordinary kriging).
    template <class Steps>
    bool factor_indefinite(Steps& steps, const BatchCovariance& cov, bool bordered);
    // Its steps (one thread each but for the packing):
    void start_indefinite(bool bordered);   // the rows, layout and scratch
    int bk_panel(std::size_t a);            // the columns of the panel from a
    void updated_column(std::size_t r, std::size_t j, std::size_t a, double* y) const;
    void swap_symmetric(std::size_t p, std::size_t q, std::size_t j, std::size_t a);
    void pack_window(std::size_t i, std::size_t a);     // tile row i's L and W, packed
    void end_window(std::size_t a);         // a column formed ahead, written
    int conclude_indefinite();              // the rows' order, D⁻¹, the padding
    // The depth of a panel whose last 2×2 block reaches into the next one: a granule
    // more, for the block's second column.
    static constexpr std::size_t wide_panel = pivot_panel + tiles::granule;
    double& w_at(std::size_t r, std::size_t slot) {
        return wt_[r / tiles::T * tiles::T * wide_panel + r % tiles::T + slot * tiles::T];
    }
    double w_at(std::size_t r, std::size_t slot) const {
        return wt_[r / tiles::T * tiles::T * wide_panel + r % tiles::T + slot * tiles::T];
    }

    // u, p and their products, once the factor stands.
    template <class Steps>
    void finish(Steps& steps);

    const tiles::Kernels* kernels_;
    std::size_t n_data_ = 0;   // the set's data (rows of covariances)
    std::size_t cap_ = 0;      // tiles per side the store holds (for n_data_ + 1 rows)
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
    std::vector<char> nonzero_;  // per tile, while vanishes() looks

    // Pivoting: the diagonal tile being factorised as it was (restored on a refusal),
    // the variances left (d_), the pivot swapped into each column from start_ on, the
    // pivot's row in its panel, the row of the largest variance left (next_), and where
    // the factorisation stopped or why it was refused (failed_).
    std::vector<double> saved_, d_, prow_;
    std::vector<std::size_t> swaps_;
    std::size_t start_ = 0, rank_ = 0, next_ = 0;
    double tol_ = 0.0;
    bool pivoted_ = false, stop_ = false, failed_ = false;

    // Indefinite: W of the panel (tiles of T×wide_panel, in the tiles' rows), the
    // columns being chosen between, L of a 2×2 block's second column formed ahead for
    // the next panel, the wide left operand, the panel's depth, D⁻¹ (diagonal and the
    // entry below it), D⁻¹·u and D⁻¹·p, and the border row's place.
    bool indefinite_ = false, carried_ = false;
    std::size_t depth_ = pivot_panel;
    std::vector<double> wt_, colj_, colr_, carry_l_, lx_, dinv_, einv_, ud_, pd_;
    std::size_t border_ = npos;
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
bool SharedKriging::factor(Steps& steps, const BatchCovariance& cov, bool bordered) {
    const std::size_t m = m_;
    steps.serial([&] {
        valid_ = pivoted_ = stop_ = failed_ = indefinite_ = false;
        border_ = npos;
        used_ = m_;
        last_ = last_all_;
        sill_ = cov.zero_lag();
    });
    steps.for_each(static_cast<std::int64_t>(tile_count(m)), [&](std::int64_t t) { fill(t, cov); });
    if (steps.stopped()) return false;
    for (std::size_t k = 0; k < m; ++k) {
        const int refused_here = steps.decide([&] {
            const double min_pivot = CholeskyKriging::min_pivot_ratio * sill_;
            double* D = tile(k, k);
            std::copy(D, D + tiles::T * tiles::T, saved_.data());
            if (kernels_->factor_diagonal(D, order(k), min_pivot) == order(k)) return 0;
            // Refused: the block as the columns before left it, to go on from.
            std::copy(saved_.begin(), saved_.end(), D);
            return 1;
        });
        if (steps.stopped()) return false;
        if (refused_here) return factor_pivoted(steps, k, cov, bordered);
        update_trailing(steps, k, true);
        if (steps.stopped()) return false;
    }
    finish(steps);
    return !steps.stopped();
}

template <class Steps>
bool SharedKriging::vanishes(Steps& steps) {
    const std::size_t count = tile_count(m_);
    const int look = steps.decide([&] {
        if (sill_ != 0.0) return 0;
        nonzero_.assign(count, 0);
        return 1;
    });
    if (!look || steps.stopped()) return false;
    // The padding and the upper triangles of the diagonal tiles hold zeros here too.
    steps.for_each(static_cast<std::int64_t>(count), [&](std::int64_t t) {
        const auto [i, j] = tile_at(static_cast<std::size_t>(t), 0, m_);
        const double* X = tile(i, j);
        nonzero_[static_cast<std::size_t>(t)] =
            std::any_of(X, X + tiles::T * tiles::T, [](double v) { return v != 0.0; });
    });
    if (steps.stopped()) return false;
    return steps.decide([&] {
        const bool zero = std::none_of(nonzero_.begin(), nonzero_.end(), [](char c) { return c != 0; });
        std::vector<char>().swap(nonzero_);
        if (!zero) return 0;
        valid_ = true;
        data_.clear();
        z_.clear();
        x_.resize(0);
        used_ = last_ = 0;
        u_.clear();
        p_.clear();
        uu_ = up_ = 0.0;
        return 1;
    }) != 0;
}

template <class Steps>
bool SharedKriging::factor_pivoted(Steps& steps, std::size_t k0, const BatchCovariance& cov, bool bordered) {
    // A model without variance refuses the very first pivot, so the tiles are as filled.
    if (k0 == 0 && vanishes(steps)) return true;
    if (steps.stopped()) return false;
    const std::size_t n = size();
    const int course = steps.decide([&] {
        pivoted_ = true;
        start_ = k0 * tiles::T;
        rank_ = n;
        swaps_.clear();
        tol_ = double(n) * std::numeric_limits<double>::epsilon() * sill_;
        // Pivots of a model without positive variance explain nothing.
        return sill_ > 0.0 ? go : not_semidefinite;
    });
    if (steps.stopped()) return false;
    if (course == not_semidefinite) return factor_indefinite(steps, cov, bordered);
    for (std::size_t s0 = k0 * tiles::T; s0 < n; s0 += pivot_panel) {
        const int state = steps.decide([&] { return panel(s0); });
        if (steps.stopped() || state == refused) return false;
        if (state == not_semidefinite) return factor_indefinite(steps, cov, bordered);
        if (state == stopped_early || s0 + pivot_panel >= n) break;
        const std::size_t k = s0 / tiles::T;
        steps.for_each(static_cast<std::int64_t>(m_ - k),
                       [&](std::int64_t i) { pack_panel(k + static_cast<std::size_t>(i), s0); });
        if (steps.stopped()) return false;
        steps.for_each(static_cast<std::int64_t>(tile_count(m_ - k)),
                       [&](std::int64_t t) { update_panel(static_cast<std::size_t>(t), s0); });
        if (steps.stopped()) return false;
    }
    const int concluded = steps.decide([&] { return conclude(); });
    if (steps.stopped() || concluded == refused) return false;
    if (concluded == not_semidefinite) return factor_indefinite(steps, cov, bordered);
    steps.for_each(static_cast<std::int64_t>(rank_), [&](std::int64_t c) { reorder_column(static_cast<std::size_t>(c)); });
    steps.serial([&] { truncate(); });
    if (steps.stopped()) return false;
    finish(steps);
    return !steps.stopped();
}

template <class Steps>
bool SharedKriging::factor_indefinite(Steps& steps, const BatchCovariance& cov, bool bordered) {
    steps.serial([&] { start_indefinite(bordered); });
    if (steps.stopped()) return false;
    steps.for_each(static_cast<std::int64_t>(tile_count(m_)), [&](std::int64_t t) { fill(t, cov); });
    if (steps.stopped()) return false;
    const std::size_t n = size();
    for (std::size_t a = 0; a < n; a += pivot_panel) {
        const int state = steps.decide([&] { return bk_panel(a); });
        if (steps.stopped() || state != go) return false;
        if (a + pivot_panel >= n) break;
        const std::size_t k = a / tiles::T;
        steps.for_each(static_cast<std::int64_t>(m_ - k),
                       [&](std::int64_t i) { pack_window(k + static_cast<std::size_t>(i), a); });
        if (steps.stopped()) return false;
        steps.for_each(static_cast<std::int64_t>(tile_count(m_ - k)),
                       [&](std::int64_t t) { update_panel(static_cast<std::size_t>(t), a, depth_); });
        if (steps.stopped()) return false;
        steps.serial([&] { end_window(a); });
        if (steps.stopped()) return false;
    }
    const int concluded = steps.decide([&] { return conclude_indefinite(); });
    if (steps.stopped() || concluded != go) return false;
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
            if (data_[a] == npos) continue;  // the border row: 0 in both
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
        }
        if (indefinite_) {
            ud_.resize(n);
            pd_.resize(n);
            for (std::size_t a = 0; a < n; ++a) {
                double su = dinv_[a] * u_[a], sp = dinv_[a] * p_[a];
                if (a + 1 < n) {
                    su += einv_[a] * u_[a + 1];
                    sp += einv_[a] * p_[a + 1];
                }
                if (a > 0) {
                    su += einv_[a - 1] * u_[a - 1];
                    sp += einv_[a - 1] * p_[a - 1];
                }
                ud_[a] = su;
                pd_[a] = sp;
                uu_ += u_[a] * su;
                up_ += u_[a] * sp;
            }
        } else {
            for (std::size_t a = 0; a < n; ++a) {
                uu_ += u_[a] * u_[a];
                up_ += u_[a] * p_[a];
            }
        }
        std::vector<double>().swap(batch_);
        valid_ = true;
    });
}

}  // namespace geovex
