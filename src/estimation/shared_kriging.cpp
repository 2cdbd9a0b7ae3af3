#include "estimation/shared_kriging.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace geovex {

namespace {
constexpr std::size_t align_doubles = 8;  // 64 bytes
std::size_t tiles_per_side(std::size_t n) { return (n + tiles::T - 1) / tiles::T; }

// Storage of `count` doubles aligned to 64 bytes, left uninitialised (the threads that
// fill the tiles touch their pages first). A large one is asked for on huge pages,
// where the system grants them on request: a row of the system crosses a tile every T
// columns and a small page every two, so that a pivot's row swap would miss the
// address translation cache at nearly every value (measured: a sixth of a pivoted
// factorisation of 8,000 data on one thread), and the tile updates stream through
// fewer translations too.
double* allocate_store(std::size_t count) {
    std::size_t bytes = count * sizeof(double), alignment = align_doubles * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes >= huge) {
        alignment = huge;
        bytes = (bytes + huge - 1) / huge * huge;
    }
#endif
    void* p = nullptr;
    if (posix_memalign(&p, alignment, bytes) != 0 || !p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (alignment > align_doubles * sizeof(double)) madvise(p, bytes, MADV_HUGEPAGE);  // a hint; refused is fine
#endif
    return static_cast<double*>(p);
}
}  // namespace

void SharedKriging::Release::operator()(double* p) const { std::free(p); }

double SharedKriging::bytes_for(std::size_t n) {
    // Room for the border row of an indefinite ordinary system.
    const double m = double(tiles_per_side(n + 1));
    const double tile = double(tiles::T) * double(tiles::T);
    // The tiles (rounded up to a huge page: 2^18 values) and a block column packed
    // twice, then the data (three coordinates, value, u and p), the batch that solves
    // for u and p, what pivoting keeps (a tile, a pivot's row, the variances and the
    // swaps), and what the indefinite factorisation keeps (W of a panel and a wide left
    // operand, three columns, D⁻¹ in two, D⁻¹·u and D⁻¹·p).
    return 8.0 * ((m * (m + 1.0) / 2.0 + 2.0 * m + 1.0) * tile + double(1 << 18) + 6.0 * double(n) +
                  m * tiles::T * double(width) + tiles::T + 2.0 * double(n) +
                  2.0 * m * tiles::T * double(wide_panel) + 7.0 * double(n + 1));
}

void SharedKriging::set_layout(std::size_t n) {
    m_ = tiles_per_side(n);
    const std::size_t left = m_ == 0 ? 0 : n - (m_ - 1) * tiles::T;
    last_all_ = last_ = (left + tiles::granule - 1) / tiles::granule * tiles::granule;
    used_ = m_;
}

void SharedKriging::assign(const std::vector<std::size_t>& data, const points& locs,
                           const std::vector<double>& values) {
    z_.resize(data.size());
    for (std::size_t a = 0; a < data.size(); ++a) z_[a] = values[data[a]];
    assign(data, locs, z_.data());
}

void SharedKriging::assign(const std::vector<std::size_t>& data, const points& locs, const double* z) {
    valid_ = false;
    data_ = data;
    const std::size_t n = data.size();
    x_.resize(n);
    z_.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
        x_.set(a, locs[data[a]]);
        z_[a] = z[a];
    }
    n_data_ = n;
    // Room for one more row, the border of an indefinite ordinary system.
    const std::size_t cap = tiles_per_side(n + 1);
    if (cap != cap_ || !store_) {
        store_.reset();
        tiles_ = nullptr;
        cap_ = 0;
        store_.reset(allocate_store((tile_count(cap) + 2 * cap) * tiles::T * tiles::T));
        tiles_ = store_.get();
        cap_ = cap;
    }
    set_layout(n);
    saved_.resize(tiles::T * tiles::T);
    prow_.resize(tiles::T);
    d_.resize(n);
    swaps_.reserve(n);
}

void SharedKriging::fill(std::size_t t, const BatchCovariance& cov) const {
    constexpr std::size_t T = tiles::T;
    const auto [i, j] = tile_at(t, 0, m_);
    // The data's covariances, then where the system has it the border row (ones, and
    // a zero on the diagonal), then the padding.
    const std::size_t n = n_data_, row0 = i * T, col0 = j * T;
    const bool border = indefinite_ && data_.size() > n;
    double* C = tile(i, j);
    double scratch[T];
    for (std::size_t c = 0; c < T; ++c) {
        double* out = C + c * T;
        const std::size_t col = col0 + c;
        // Rows of the strict upper triangle of a diagonal tile are never read; they are
        // zeroed so that no uninitialised value enters the updates' arithmetic.
        const std::size_t first = i == j ? c : 0;
        for (std::size_t r = 0; r < first; ++r) out[r] = 0.0;
        std::size_t r = first;
        if (col < n) {
            const std::size_t last = row0 + T < n ? row0 + T : n;
            if (row0 + first < last) {
                const point p(x_.x[col], x_.y[col], x_.z[col]);
                // cov(x_col - x_row): the values a column-by-column evaluation gives.
                cov.from(p, x_, row0 + first, last, out + first, scratch);
                r = last - row0;
            }
            if (border && row0 <= n && n < row0 + T) out[r++] = 1.0;  // r == n - row0 here
        } else if (border && col == n) {
            if (i == j) {
                out[c] = 0.0;
                r = c + 1;
            }
        } else if (i == j) {
            out[c] = sill_;  // padding: a datum alone, of the model's variance
            r = c + 1;
        }
        for (; r < T; ++r) out[r] = 0.0;
    }
}

int SharedKriging::panel(std::size_t s0) {
    const std::size_t n = size(), s1 = std::min(s0 + pivot_panel, n);
    // The variances left after the columns before the panel, and the largest of them. A
    // variance left well below zero shows a system that is not positive semi-definite
    // (the variances left only fall as columns are formed): no need to go on.
    const double floor = -std::sqrt(std::numeric_limits<double>::epsilon()) * sill_;
    bool negative = false;
    next_ = s0;
    for (std::size_t r = s0; r < n; ++r) {
        d_[r] = at(r, r);
        if (!std::isfinite(d_[r])) return refused;
        if (d_[r] < floor) negative = true;
        if (d_[r] > d_[next_]) next_ = r;
    }
    if (negative) return not_semidefinite;
    for (std::size_t j = s0; j < s1; ++j) {
        pivot(j);
        if (stop_) return stopped_early;
        eliminate(j);
        if (failed_) return refused;
    }
    return go;
}

void SharedKriging::pivot(std::size_t j) {
    constexpr std::size_t T = tiles::T;
    // The largest variance left, the first row of it on a tie (next_).
    const std::size_t q = next_;
    if (!(d_[q] > tol_)) {
        stop_ = true;
        rank_ = j;
        return;
    }
    const std::size_t j0 = j / T * T;
    if (q != j) {
        // Rows and columns j and q trade places: in the columns of this block column
        // done so far, on the diagonal, and (as the column is formed) below; in the
        // columns finished before, at the end (reorder_column).
        for (std::size_t c = j0; c < j; ++c) std::swap(at(j, c), at(q, c));
        std::swap(at(j, j), at(q, q));
        std::swap(d_[j], d_[q]);
    }
    swaps_.push_back(q);
    // The pivot's row in the panel's earlier columns, for the column's update.
    const std::size_t s0 = j / pivot_panel * pivot_panel;
    for (std::size_t c = s0; c < j; ++c) prow_[c - s0] = at(j, c);
}

void SharedKriging::eliminate(std::size_t j) {
    constexpr std::size_t T = tiles::T;
    const std::size_t n = size(), q = swaps_.back();
    const std::size_t s0 = j / pivot_panel * pivot_panel;
    const double root = std::sqrt(d_[j]);
    at(j, j) = root;
    bool bad = false;
    next_ = j + 1;
    // Row by row of tiles: each range's rows stand contiguous in its tile.
    for (std::size_t begin = j + 1; begin < n;) {
        const std::size_t end = std::min((begin / T + 1) * T, n);
        if (q != j) {
            for (std::size_t r = begin; r < end; ++r) {
                if (r < q)
                    std::swap(at(r, j), at(q, r));
                else if (r > q)
                    std::swap(at(r, j), at(r, q));
            }
        }
        double* x = &at(begin, j);
        kernels_->column(&at(begin, s0), prow_.data(), j - s0, x, end - begin);
        for (std::size_t r = begin; r < end; ++r) {
            const double l = x[r - begin] / root;
            x[r - begin] = l;
            const double v = d_[r] -= l * l;
            if (!std::isfinite(v)) bad = true;
            if (v > d_[next_]) next_ = r;
        }
        begin = end;
    }
    if (bad) failed_ = true;
}

void SharedKriging::pack_panel(std::size_t i, std::size_t s0) {
    const std::size_t k = s0 / tiles::T;
    const double* X = tile(i, k) + (s0 - k * tiles::T) * tiles::T;  // the panel's first column
    kernels_->pack_rows(X, packed(i, false), order(i), pivot_panel);
    kernels_->pack_cols(X, packed(i, true), order(i), pivot_panel);
}

void SharedKriging::update_panel(std::size_t t, std::size_t s0, std::size_t depth) {
    const std::size_t k = s0 / tiles::T;
    const auto [i, j] = tile_at(t, k, m_);
    // In block column k itself, the columns after the panel only.
    const std::size_t c0 = j == k ? s0 + pivot_panel - k * tiles::T : 0;
    kernels_->update(packed(i, false), packed(j, true), tile(i, j), i == j, order(i), c0, order(j), depth);
}

int SharedKriging::conclude() {
    // None chosen: nothing a positive factor stands for.
    if (rank_ == 0) return not_semidefinite;
    // What is left must be rounding of a positive semi-definite system: a variance
    // well below zero is a system that is not, which no truncation stands for.
    const double floor = -std::sqrt(std::numeric_limits<double>::epsilon()) * sill_;
    for (std::size_t r = rank_; r < size(); ++r)
        if (!(d_[r] >= floor)) return not_semidefinite;
    return go;
}

void SharedKriging::reorder_column(std::size_t c) {
    // Swaps of the panels after this column's own; rows below the rank are dropped, but
    // a swap may bring one of them up.
    const std::size_t from = std::max((c / tiles::T + 1) * tiles::T, start_);
    for (std::size_t j = from; j < start_ + swaps_.size(); ++j) {
        const std::size_t q = swaps_[j - start_];
        if (q != j) std::swap(at(j, c), at(q, c));
    }
}

void SharedKriging::permute_rows(std::size_t first) {
    for (std::size_t j = first; j < first + swaps_.size(); ++j) {
        const std::size_t q = swaps_[j - first];
        if (q == j) continue;
        std::swap(data_[j], data_[q]);
        std::swap(z_[j], z_[q]);
        std::swap(x_.x[j], x_.x[q]);
        std::swap(x_.y[j], x_.y[q]);
        std::swap(x_.z[j], x_.z[q]);
    }
}

void SharedKriging::truncate() {
    constexpr std::size_t T = tiles::T;
    permute_rows(start_);
    const std::size_t r = rank_;
    data_.resize(r);
    z_.resize(r);
    x_.resize(r);
    // The layout of r data: the rows of the last tile in use beyond them are padding,
    // zero but for a one on the diagonal, as the forward solves expect.
    used_ = (r + T - 1) / T;
    const std::size_t keep = r - (used_ - 1) * T;
    last_ = (keep + tiles::granule - 1) / tiles::granule * tiles::granule;
    for (std::size_t k = 0; k < used_; ++k) {
        double* X = tile(used_ - 1, k);
        for (std::size_t col = 0; col < T; ++col)
            for (std::size_t row = keep; row < last_; ++row) X[row + col * T] = 0.0;
    }
    double* D = tile(used_ - 1, used_ - 1);
    for (std::size_t row = keep; row < last_; ++row) D[row + row * T] = 1.0;
}

void SharedKriging::products(const double* V, std::size_t b, double& uv, double& pv, double& vv) const {
    const std::size_t n = size();
    uv = pv = vv = 0.0;
    if (!indefinite_) {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = V[i * width + b];
            uv += u_[i] * v;
            pv += p_[i] * v;
            vv += v * v;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double v = V[i * width + b];
        // (D⁻¹·v)_i: D couples a row with the one before or after it at most.
        double dv = dinv_[i] * v;
        if (i + 1 < n) dv += einv_[i] * V[(i + 1) * width + b];
        if (i > 0) dv += einv_[i - 1] * V[(i - 1) * width + b];
        uv += ud_[i] * v;
        pv += pd_[i] * v;
        vv += v * dv;
    }
    if (border_ != npos) uv = 0.0;
}

void SharedKriging::column(const BatchCovariance& cov, const point& t, double* c, double* scratch) const {
    const std::size_t n = size();
    cov.from(t, x_, 0, n, c, scratch);
    if (border_ != npos) c[border_] = 1.0;
}

// ---- symmetric indefinite ------------------------------------------------------------

void SharedKriging::start_indefinite(bool bordered) {
    const std::size_t n = n_data_, rows = n + (bordered ? 1 : 0);
    pivoted_ = indefinite_ = true;
    carried_ = false;
    border_ = npos;
    // The border row stands last until the pivoting moves it; its location is never
    // read (column() writes its 1 over whatever the covariance there gives).
    if (bordered) {
        data_.push_back(npos);
        z_.push_back(0.0);
        x_.resize(rows);
        x_.set(n, point::Zero());
    }
    set_layout(rows);
    swaps_.assign(rows, 0);
    for (std::size_t j = 0; j < rows; ++j) swaps_[j] = j;
    wt_.assign(m_ * tiles::T * wide_panel, 0.0);
    lx_.assign(m_ * tiles::T * wide_panel, 0.0);
    colj_.assign(rows, 0.0);
    colr_.assign(rows, 0.0);
    carry_l_.assign(rows, 0.0);
    dinv_.assign(rows, 0.0);
    einv_.assign(rows, 0.0);
}

void SharedKriging::updated_column(std::size_t r, std::size_t j, std::size_t a, double* y) const {
    constexpr std::size_t T = tiles::T;
    const std::size_t n = size();
    // Column r of what is left, rows j on, as the tiles hold it (row r left of the
    // diagonal, column r below), less the panel's columns formed so far: the products
    // of L's rows with W's row r.
    for (std::size_t i = j; i < r; ++i) y[i] = at(r, i);
    for (std::size_t i = r; i < n; ++i) y[i] = at(i, r);
    const std::size_t k = j - a;
    if (k == 0) return;
    double w[pivot_panel];
    for (std::size_t c = 0; c < k; ++c) w[c] = w_at(r, c);
    for (std::size_t begin = j; begin < n;) {
        const std::size_t end = std::min((begin / T + 1) * T, n);
        kernels_->column(&at(begin, a), w, k, y + begin, end - begin);
        begin = end;
    }
}

void SharedKriging::swap_symmetric(std::size_t p, std::size_t q, std::size_t j, std::size_t a) {
    // Rows and columns p < q trade places: in every column before p (the finished ones
    // included, so that L's rows follow), on the diagonal, and in what is left; and in
    // the rows of W formed in this panel and of the columns being chosen between.
    const std::size_t n = size();
    for (std::size_t c = 0; c < p; ++c) std::swap(at(p, c), at(q, c));
    std::swap(at(p, p), at(q, q));
    for (std::size_t i = p + 1; i < q; ++i) std::swap(at(i, p), at(q, i));
    for (std::size_t i = q + 1; i < n; ++i) std::swap(at(i, p), at(i, q));
    for (std::size_t c = 0; c < j - a; ++c) std::swap(w_at(p, c), w_at(q, c));
    std::swap(colj_[p], colj_[q]);
    std::swap(colr_[p], colr_[q]);
    swaps_[p] = q;
}

int SharedKriging::bk_panel(std::size_t a) {
    // Bunch and Kaufman's choice, with LAPACK's constant: the growth of the entries is
    // bounded whatever the signs of the pivots.
    const double alpha = (1.0 + std::sqrt(17.0)) / 8.0;
    const std::size_t n = size(), end = std::min(a + pivot_panel, n);
    std::fill(wt_.begin(), wt_.end(), 0.0);
    std::size_t j = a;
    depth_ = pivot_panel;
    if (carried_) {
        // The second column of a 2×2 block the panel before formed ahead, and applied
        // to what is left with its first.
        carried_ = false;
        j = a + 1;
    }
    const auto finite = [&](const double* y, std::size_t from) {
        for (std::size_t i = from; i < n; ++i)
            if (!std::isfinite(y[i])) return false;
        return true;
    };
    while (j < end) {
        double* y = colj_.data();
        updated_column(j, j, a, y);
        if (!finite(y, j)) return refused;
        const double absakk = std::abs(y[j]);
        std::size_t imax = j;
        double colmax = 0.0;
        for (std::size_t i = j + 1; i < n; ++i)
            if (std::abs(y[i]) > colmax) {
                colmax = std::abs(y[i]);
                imax = i;
            }
        bool two = false;
        if (std::max(absakk, colmax) > 0.0 && absakk < alpha * colmax) {
            double* yr = colr_.data();
            updated_column(imax, j, a, yr);
            if (!finite(yr, j)) return refused;
            double rowmax = 0.0;
            for (std::size_t i = j; i < n; ++i)
                if (i != imax) rowmax = std::max(rowmax, std::abs(yr[i]));
            if (absakk >= alpha * colmax * (colmax / rowmax)) {
                // 1×1, no swap.
            } else if (std::abs(yr[imax]) >= alpha * rowmax) {
                swap_symmetric(j, imax, j, a);  // 1×1 on imax
                std::copy(colr_.begin() + j, colr_.end(), colj_.begin() + j);
            } else {
                two = true;
                if (imax != j + 1) swap_symmetric(j + 1, imax, j, a);
            }
        }
        const std::size_t slot = j - a;
        if (!two) {
            const double d = y[j];
            // A zero pivot: the system is singular; its component gets no weight.
            const double inv = std::abs(d) > std::numeric_limits<double>::min() ? 1.0 / d : 0.0;
            dinv_[j] = inv;
            einv_[j] = 0.0;
            at(j, j) = 1.0;
            for (std::size_t i = j; i < n; ++i) w_at(i, slot) = y[i];
            for (std::size_t i = j + 1; i < n; ++i) at(i, j) = y[i] * inv;
            ++j;
            continue;
        }
        // 2×2 on j and j + 1, with LAPACK's scaling of its inverse.
        const double* yr = colr_.data();
        double d21 = y[j + 1];
        const double d11 = yr[j + 1] / d21, d22 = y[j] / d21;
        const double t = 1.0 / (d11 * d22 - 1.0);
        d21 = t / d21;
        dinv_[j] = d21 * d11;
        dinv_[j + 1] = d21 * d22;
        einv_[j] = -d21;
        einv_[j + 1] = 0.0;
        if (!std::isfinite(dinv_[j]) || !std::isfinite(dinv_[j + 1]) || !std::isfinite(d21)) return refused;
        const bool ahead = j + 1 >= end;  // its second column opens the next panel
        at(j, j) = 1.0;
        at(j + 1, j) = 0.0;
        for (std::size_t i = j; i < n; ++i) w_at(i, slot) = y[i];
        if (!ahead) {
            for (std::size_t i = j; i < n; ++i) w_at(i, slot + 1) = yr[i];
        } else {
            // The panel's update takes both columns of the block (a depth of a whole
            // number of granules, zeros after them): what is left must stay a symmetric
            // matrix for the swaps to come, which half a block's update would not leave.
            for (std::size_t i = j + 1; i < n; ++i) w_at(i, slot + 1) = yr[i];
            depth_ = wide_panel;
        }
        double* l2 = ahead ? carry_l_.data() : nullptr;
        if (!ahead) at(j + 1, j + 1) = 1.0;
        for (std::size_t i = j + 2; i < n; ++i) {
            const double lk = d21 * (d11 * y[i] - yr[i]);
            const double lk1 = d21 * (d22 * yr[i] - y[i]);
            at(i, j) = lk;
            if (ahead)
                l2[i] = lk1;
            else
                at(i, j + 1) = lk1;
        }
        carried_ = ahead;
        j += 2;
    }
    return go;
}

void SharedKriging::pack_window(std::size_t i, std::size_t a) {
    constexpr std::size_t T = tiles::T;
    const std::size_t k = a / T;
    const double* X = tile(i, k) + (a - k * T) * T;  // L of the panel's first column
    if (depth_ != pivot_panel) {
        // The panel's columns, then the column formed ahead (in the next block column
        // maybe), then zeros, side by side.
        double* Y = lx_.data() + i * T * wide_panel;
        std::copy(X, X + pivot_panel * T, Y);
        double* next = Y + pivot_panel * T;
        const std::size_t p = a + pivot_panel, n = size();
        for (std::size_t r = 0; r < T; ++r) {
            const std::size_t row = i * T + r;
            next[r] = row == p ? 1.0 : row > p && row < n ? carry_l_[row] : 0.0;
        }
        X = Y;
    }
    kernels_->pack_rows(X, packed(i, false), order(i), depth_);
    kernels_->pack_cols(wt_.data() + i * T * wide_panel, packed(i, true), order(i), depth_);
}

void SharedKriging::end_window(std::size_t a) {
    if (!carried_) return;
    // The column formed ahead, written now that the trailing update is done (it updated
    // the column's place with the others').
    const std::size_t n = size(), p = a + pivot_panel;
    at(p, p) = 1.0;
    for (std::size_t i = p + 1; i < n; ++i) at(i, p) = carry_l_[i];
}

int SharedKriging::conclude_indefinite() {
    constexpr std::size_t T = tiles::T;
    const std::size_t n = size();
    permute_rows(0);
    border_ = npos;
    for (std::size_t j = 0; j < n; ++j)
        if (data_[j] == npos) border_ = j;
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isfinite(dinv_[j]) || !std::isfinite(einv_[j])) return refused;
    // The padding: ones on the diagonal, as the forward solves expect of a unit L.
    const std::size_t keep = n - (m_ - 1) * T;
    double* D = tile(m_ - 1, m_ - 1);
    for (std::size_t row = keep; row < last_; ++row) D[row + row * T] = 1.0;
    std::vector<double>().swap(wt_);
    std::vector<double>().swap(lx_);
    return go;
}

}  // namespace geovex
