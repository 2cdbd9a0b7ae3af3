#include "estimation/shared_kriging.hpp"

#include <cstdint>

namespace geovex {

namespace {
constexpr std::size_t align_doubles = 8;  // 64 bytes
std::size_t tiles_per_side(std::size_t n) { return (n + tiles::T - 1) / tiles::T; }
}  // namespace

double SharedKriging::bytes_for(std::size_t n) {
    const double m = double(tiles_per_side(n));
    const double tile = double(tiles::T) * double(tiles::T);
    // The tiles and a block column packed twice, then the data (three coordinates,
    // value, u and p) and the batch that solves for u and p.
    return 8.0 * ((m * (m + 1.0) / 2.0 + 2.0 * m) * tile + align_doubles + 6.0 * double(n) +
                  m * tiles::T * double(width));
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
        // Left uninitialised: the threads that fill the tiles touch their pages first.
        store_.reset(new double[(tile_count(m) + 2 * m) * tiles::T * tiles::T + align_doubles]);
        const auto address = reinterpret_cast<std::uintptr_t>(store_.get());
        tiles_ = store_.get() + (align_doubles - address / sizeof(double) % align_doubles) % align_doubles;
        m_ = m;
    }
    const std::size_t left = m == 0 ? 0 : n - (m - 1) * tiles::T;
    last_ = (left + tiles::granule - 1) / tiles::granule * tiles::granule;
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
