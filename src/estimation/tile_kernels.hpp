#pragma once
// Kernels on square tiles of a symmetric system stored by lower tiles: the steps of
// a blocked Cholesky factorisation and of the triangular solves that reuse it. Each
// kernel exists twice, at the width the module is built for (SSE2: a product is
// rounded, then subtracted) and at AVX2 width with fused multiply-adds; the second is
// chosen at run time where the processor has it. Within one processor every entry
// receives its terms in a fixed order whatever the caller's threads do, so results
// depend on the processor (fused or not) but never on how the work is shared.
#include <cstddef>

namespace geovex {
namespace tiles {

// Order of a tile: large, since a factorisation step reads and writes every trailing
// tile once (the memory traffic per operation falls as the order grows, which is what
// limits many threads), a multiple of `granule`, and a column stride (1920 bytes, 30
// cache lines) that spreads a tile's columns over many sets of the cache.
constexpr std::size_t T = 240;
// Right-hand sides solved together, one row of `W` values per unknown.
constexpr std::size_t W = 16;

// A tile is T×T values, column-major; the tiles of the last row and column of a
// system may be used in part only: their first `rows` rows (columns), a multiple of
// `granule`, which every register block of both widths divides (4 or 8 rows by 6
// columns in the updates, 3 rows in the solves, 24 columns solved by substitution).
constexpr std::size_t granule = 24;

struct Kernels {
    // The first `rows` rows and k columns of a tile (from X on) packed as update() reads
    // its left operand (pack_rows) and its right operand (pack_cols), rows×k values each.
    void (*pack_rows)(const double* X, double* out, std::size_t rows, std::size_t k);
    void (*pack_cols)(const double* X, double* out, std::size_t rows, std::size_t k);
    // C -= A·Bᵀ over the first `rows` rows and columns [c0, cols) of tile C, A given by
    // pack_rows and B by pack_cols at depth k (a multiple of tiles::granule, as are c0
    // and cols). With `lower` only the blocks of C that meet its lower triangle are
    // computed (its strict upper part is left with values that are never read).
    void (*update)(const double* A, const double* B, double* C, bool lower, std::size_t rows, std::size_t c0,
                   std::size_t cols, std::size_t k);
    // X = X·L⁻ᵀ over the first `rows` rows of X, L the lower triangle of a factorised
    // diagonal tile.
    void (*solve_right)(const double* L, double* X, std::size_t rows);
    // V = L⁻¹·V for the first t rows of W values (row r at V + r·W), L the leading
    // t×t block of a factorised tile.
    void (*solve_left)(const double* L, double* V, std::size_t t);
    // R -= A·P for the first `rows` rows of tile A and of R, and T rows of P (rows of
    // W values).
    void (*panel)(const double* A, const double* P, double* R, std::size_t rows);
    // Lower Cholesky factor of the leading t×t block of a tile in place (its lower
    // triangle read; t a multiple of `granule`). Returns the first column whose pivot
    // (before its root) is not above `min_pivot` or not finite, where the factorisation
    // stops, or t when every pivot is.
    std::size_t (*factor_diagonal)(double* A, std::size_t t, double min_pivot);
    // x[r] -= Σ_{c<k} A[r + c·T]·p[c] for r < rows: a column of a pivoted factorisation
    // losing the products of the columns of its panel already done (A: those columns
    // from the same row as x, column-major with stride T; p: their values in the pivot's
    // row). Each row receives its terms in increasing c whatever `rows` is.
    void (*column)(const double* A, const double* p, std::size_t k, double* x, std::size_t rows);
};

// The kernels for this processor (decided once).
const Kernels& kernels();
// The kernels at the module's base width, whatever the processor (for tests).
const Kernels& base_kernels();

}  // namespace tiles
}  // namespace geovex
