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
    const double m = double(tiles_per_side(n));
    const double tile = double(tiles::T) * double(tiles::T);
    // The tiles (rounded up to a huge page: 2^18 values) and a block column packed
    // twice, then the data (three coordinates, value, u and p), the batch that solves
    // for u and p, and what pivoting keeps (a tile, a pivot's row, the variances and
    // the swaps).
    return 8.0 * ((m * (m + 1.0) / 2.0 + 2.0 * m + 1.0) * tile + double(1 << 18) + 6.0 * double(n) +
                  m * tiles::T * double(width) + tiles::T + 2.0 * double(n));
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
    const std::size_t m = tiles_per_side(n);
    if (m != m_ || !store_) {
        store_.reset();
        tiles_ = nullptr;
        m_ = 0;
        store_.reset(allocate_store((tile_count(m) + 2 * m) * tiles::T * tiles::T));
        tiles_ = store_.get();
        m_ = m;
    }
    const std::size_t left = m == 0 ? 0 : n - (m - 1) * tiles::T;
    last_all_ = last_ = (left + tiles::granule - 1) / tiles::granule * tiles::granule;
    used_ = m;
    saved_.resize(tiles::T * tiles::T);
    prow_.resize(tiles::T);
    d_.resize(n);
    swaps_.reserve(n);
}

void SharedKriging::fill(std::size_t t, const BatchCovariance& cov) const {
    constexpr std::size_t T = tiles::T;
    const auto [i, j] = tile_at(t, 0, m_);
    const std::size_t n = size(), row0 = i * T, col0 = j * T;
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
        } else if (i == j) {
            out[c] = sill_;  // padding: a datum alone, of the model's variance
            r = c + 1;
        }
        for (; r < T; ++r) out[r] = 0.0;
    }
}

void SharedKriging::panel(std::size_t s0) {
    const std::size_t n = size(), s1 = std::min(s0 + pivot_panel, n);
    // The variances left after the columns before the panel, and the largest of them.
    next_ = s0;
    for (std::size_t r = s0; r < n; ++r) {
        d_[r] = at(r, r);
        if (!std::isfinite(d_[r])) {
            failed_ = true;
            return;
        }
        if (d_[r] > d_[next_]) next_ = r;
    }
    for (std::size_t j = s0; j < s1; ++j) {
        pivot(j);
        if (stop_ || failed_) return;
        eliminate(j);
        if (failed_) return;
    }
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

void SharedKriging::update_panel(std::size_t t, std::size_t s0) {
    const std::size_t k = s0 / tiles::T;
    const auto [i, j] = tile_at(t, k, m_);
    // In block column k itself, the columns after the panel only.
    const std::size_t c0 = j == k ? s0 + pivot_panel - k * tiles::T : 0;
    kernels_->update(packed(i, false), packed(j, true), tile(i, j), i == j, order(i), c0, order(j), pivot_panel);
}

void SharedKriging::conclude() {
    // None chosen: nothing to krige with (the callers' LDLT answers as it always has).
    if (rank_ == 0) {
        failed_ = true;
        return;
    }
    // What is left must be rounding of a positive semi-definite system: a variance
    // well below zero is a system that is not, which no truncation stands for.
    const double floor = -std::sqrt(std::numeric_limits<double>::epsilon()) * sill_;
    for (std::size_t r = rank_; r < size(); ++r)
        if (!(d_[r] >= floor)) {
            failed_ = true;
            return;
        }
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

void SharedKriging::truncate() {
    constexpr std::size_t T = tiles::T;
    for (std::size_t j = start_; j < start_ + swaps_.size(); ++j) {
        const std::size_t q = swaps_[j - start_];
        if (q == j) continue;
        std::swap(data_[j], data_[q]);
        std::swap(z_[j], z_[q]);
        std::swap(x_.x[j], x_.x[q]);
        std::swap(x_.y[j], x_.y[q]);
        std::swap(x_.z[j], x_.z[q]);
    }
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
    for (std::size_t i = 0; i < n; ++i) {
        const double v = V[i * width + b];
        uv += u_[i] * v;
        pv += p_[i] * v;
        vv += v * v;
    }
}

}  // namespace geovex
