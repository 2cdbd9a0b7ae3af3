/*
 * Moves a one-dimensional series to and from its Fourier coefficients, edits spectra, and
 * resamples scattered data with kernel-weighted means. A spectrum stores polar and Cartesian forms
 * side by side. The transform fills both, while filtering and smoothing build new magnitudes and
 * phases and go through the constructor, which derives the Cartesian pair that the inverse reads.
 * The two projection functions do not touch spectra: they sort positions once, find each window by
 * bisection and share one averaging routine.
 */
#include "estimation/spectral_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/memory_limit.hpp"
#include "spatial/fft.hpp"

namespace geovex {

namespace {

using entry = std::pair<double, std::int64_t>;  // (position, index in the input)

// Sorted by position; ties keep the input order so results never depend on the sort.
// A refusal names the call made (`what`) and the list (`name`).
std::vector<entry> sorted_positions(const std::vector<double>& x, const char* what, const char* name) {
    std::vector<entry> s(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        // A NaN breaks the ordering the sort and the bisections rely on.
        if (std::isnan(x[j])) throw std::invalid_argument(std::string(what) + ": " + name + " must not contain NaN");
        s[j] = {x[j], static_cast<std::int64_t>(j)};
    }
    std::sort(s.begin(), s.end());
    return s;
}

// Index of the first sorted entry whose position is not below value.
std::int64_t lower_index(const std::vector<entry>& s, double value) {
    // Gives s.size() when every position is below value, so callers must clamp it before using it
    // as a last index.
    auto it = std::lower_bound(s.begin(), s.end(), value,
                               [](const entry& e, double v) { return e.first < v; });
    return static_cast<std::int64_t>(it - s.begin());
}

// The weight is 1 at distance 0. With distance 2, b 1, dr 2 and power 2 it is exp(-1), about 0.37.
double kernel_weight(double distance, double b, double dr, double power_a) {
    return std::exp(-std::pow((distance * b) / dr, power_a));
}

// Kernel-weighted mean of the values whose sorted entries lie in [first, last];
// 0 when no weight is positive.
double window_mean(const std::vector<entry>& s, std::int64_t first, std::int64_t last, const std::vector<double>& x,
                   const std::vector<double>& values, double at, double b, double dr, double power_a) {
    double S = 0.0, W = 0.0;
    for (std::int64_t e = first; e <= last; ++e) {
        // The window runs over sorted entries, but x and values are in input order, so the stored
        // index leads back to them.
        const std::int64_t j = s[e].second;
        const double weight = kernel_weight(std::abs(x[j] - at), b, dr, power_a);
        S += weight * values[j];
        W += weight;
    }
    // Weights 1 and 0.5 on values 2 and 5 give 4.5 / 1.5 = 3. The test is also false when W is
    // NaN, as after 0/0 in the kernel, and for an empty window.
    return W > 0.0 ? S / W : 0.0;
}

}  // namespace

// Surplus phases are accepted and kept, but only the first n take part in the Cartesian form.
// Magnitude 2 with phase π/2 gives real 0 and imaginary 2, up to rounding.
SpectralData1D::SpectralData1D(std::vector<double> magnitude, std::vector<double> phase)
    : magnitude_(std::move(magnitude)), phase_(std::move(phase)) {
    const std::size_t n = magnitude_.size();
    if (phase_.size() < n)
        throw std::invalid_argument("SpectralData1D: phase must have at least as many entries as magnitude (" +
                                    std::to_string(phase_.size()) + " < " + std::to_string(n) + ")");
    imaginary_.resize(n);
    real_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        imaginary_[i] = magnitude_[i] * std::sin(phase_[i]);
        real_[i] = magnitude_[i] * std::cos(phase_[i]);
    }
}

SpectralData1D SpectralData1D::forward(const std::vector<double>& data) {
    const auto n = static_cast<std::int64_t>(data.size());
    if (n == 0) throw std::invalid_argument("SpectralData1D.forward: data must not be empty");
    // Only the last extent is halved, and it is 1: the transform keeps all n coefficients.
    fft::array samples(data, n, 1, 1);
    fft::complex_array spectrum;
    spectrum.forward(samples.data, n, 1, 1);

    // Filled directly instead of through the constructor, so the Cartesian pair keeps the
    // transform's own values without a round trip through sine and cosine.
    SpectralData1D out;
    out.magnitude_.resize(n);
    out.phase_.resize(n);
    out.imaginary_.resize(n);
    out.real_.resize(n);
    for (std::int64_t k = 0; k < n; ++k) {
        const double re = spectrum.real(k), im = spectrum.imag(k);
        out.real_[k] = re;
        out.imaginary_[k] = im;
        out.magnitude_[k] = std::sqrt(re * re + im * im);
        // atan2 keeps the quadrant that the ratio im/re loses: (-1, -1) gives -3π/4, not π/4.
        out.phase_[k] = std::atan2(im, re);
    }
    return out;
}

std::vector<double> SpectralData1D::backward() const {
    const auto n = static_cast<std::int64_t>(size());
    if (n == 0) throw std::invalid_argument("SpectralData1D.backward: cannot transform an empty spectrum");
    fft::complex_array spectrum(n);
    for (std::int64_t k = 0; k < n; ++k) {
        // Coefficients are interleaved, real part at 2k and imaginary part at 2k+1.
        spectrum.data[2 * k] = real_[k];
        spectrum.data[2 * k + 1] = imaginary_[k];
    }
    // The complex-to-real transform reads coefficients 0 .. n/2 only (Hermitian spectrum).
    fft::array signal(n, 0.0);
    signal.backward(spectrum);
    // Undoes the factor n that a forward and inverse pair leaves: four samples of 1 give
    // coefficient 4 at k = 0, which comes back as 4 per sample before the division.
    const double scale = static_cast<double>(n);
    for (double& v : signal.storage) v /= scale;
    // storage is a member of a local, which a plain return would copy, so the move is explicit.
    return std::move(signal.storage);
}

// Coefficients not listed become zero, and repeated indices have no further effect. For 8 samples
// the inverse reads indices 0 to 4, so keeping index 1 alone restores its whole wave, while index
// 7 alone gives a zero signal.
SpectralData1D SpectralData1D::filter_frequencies(const std::vector<int>& frequencies) const {
    const auto n = static_cast<std::int64_t>(size());
    std::vector<double> magnitude(n, 0.0);
    std::vector<double> phase(phase_.size(), 0.0);
    for (int f : frequencies) {
        if (f < 0 || f >= n)
            throw std::out_of_range("SpectralData1D.filter_frequencies: frequency index " + std::to_string(f) +
                                    " is out of range for a spectrum of " + std::to_string(n) + " coefficients");
        magnitude[f] = magnitude_[f];
        phase[f] = phase_[f];
    }
    return SpectralData1D(std::move(magnitude), std::move(phase));
}

// Moves index 0 to n/2: [a, b, c, d] becomes [c, d, a, b]. For odd n a second call does not
// restore the input, since 5 entries move by 2 each time.
std::vector<double> half_swap(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[(i + n / 2) % n] = values[i];
    return out;
}

// Shifting affects only the returned copies. Shifted lists must not be fed back to the
// constructor, because the inverse expects the zero frequency at index 0.
std::tuple<std::vector<double>, std::vector<double>> SpectralData1D::polar(bool shift) const {
    if (shift) return {half_swap(magnitude_), half_swap(phase_)};
    return {magnitude_, phase_};
}

std::tuple<std::vector<double>, std::vector<double>> SpectralData1D::cartesian(bool shift) const {
    if (shift) return {half_swap(real_), half_swap(imaginary_)};
    return {real_, imaginary_};
}

SpectralData1D SpectralData1D::smooth_frequencies(int window_size) const {
    if (window_size < 0)
        throw std::invalid_argument("SpectralData1D.smooth_frequencies: window_size must not be negative, got " +
                                    std::to_string(window_size));
    const auto n = static_cast<std::int64_t>(size());
    // Widened to 64 bits so that k + w cannot overflow for a large window.
    const std::int64_t w = window_size;
    std::vector<double> smoothed(n);
    double total_in = 0.0, total_out = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        // The window is a half-width clipped at both ends: with w = 1, bin 0 averages two terms
        // and an inner bin three.
        const std::int64_t first = std::max<std::int64_t>(k - w, 0);
        const std::int64_t last = std::min<std::int64_t>(k + w, n - 1);
        double sum = 0.0;
        for (std::int64_t j = first; j <= last; ++j) sum += magnitude_[j];
        // A mean over the terms actually in the window, so the end bins are not inflated.
        smoothed[k] = sum / static_cast<double>(last - first + 1);
        total_in += magnitude_[k];
        total_out += smoothed[k];
    }
    // Keep the total of the input magnitudes; an all-zero spectrum stays all zero.
    if (total_out != 0.0) {
        // Magnitudes [0, 6, 0] with w = 1 smooth to [3, 2, 3], total 8; the factor 6/8 gives
        // [2.25, 1.5, 2.25], total 6 again.
        const double factor = total_in / total_out;
        for (double& v : smoothed) v *= factor;
    }
    std::vector<double> phase(phase_.size(), 0.0);
    // Phases pass through unsmoothed; entries beyond the n coefficients become zero.
    std::copy(phase_.begin(), phase_.begin() + n, phase.begin());
    return SpectralData1D(std::move(smoothed), std::move(phase));
}

std::tuple<std::vector<double>, std::vector<double>> project_to_line(const std::vector<double>& x,
                                                                     const std::vector<double>& data, double b,
                                                                     double power_a, int n_points,
                                                                     int window_size) {
    const char* what = "project_to_line";
    if (x.empty()) throw std::invalid_argument(std::string(what) + ": x must not be empty");
    if (data.size() < x.size())
        throw std::invalid_argument(std::string(what) + ": data must have at least as many values as x (" +
                                    std::to_string(data.size()) + " < " + std::to_string(x.size()) + ")");
    const std::vector<entry> s = sorted_positions(x, what, "x");
    const auto N = static_cast<std::int64_t>(s.size());
    const double lo = s.front().first, hi = s.back().first;
    // The last point falls one step short of hi: the range 0 to 10 with 5 points gives dr = 2 and
    // positions 0, 2, 4, 6, 8. dr also scales the kernel, so asking for more points narrows it.
    const double dr = (hi - lo) / n_points;
    const std::int64_t w = window_size;

    // Zero or negative n_points gives two empty lists, and the dr computed above is then not used.
    const std::size_t count = n_points > 0 ? static_cast<std::size_t>(n_points) : 0;
    // Two lists of doubles here, then two lists of float objects in Python.
    check_fits_in_memory(double(count) * 2.0 * 40.0, std::string(what) + ": " + std::to_string(count) + " points");
    std::vector<double> positions(count), values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double p = static_cast<double>(i) * dr + lo;
        const std::int64_t q = lower_index(s, p);
        // This window counts neighbours in sorted order, up to 2w+1 of them, however far away they
        // lie; only the kernel accounts for distance.
        const std::int64_t first = std::max<std::int64_t>(q - w, 0);
        const std::int64_t last = std::min<std::int64_t>(q + w, N - 1);
        positions[i] = p;
        values[i] = window_mean(s, first, last, x, data, p, b, dr, power_a);
    }
    return {std::move(positions), std::move(values)};
}

std::vector<double> project_back_to_source(const std::vector<double>& target_x,
                                           const std::vector<double>& source_x,
                                           const std::vector<double>& source_data, double dr, double b,
                                           double power_a) {
    const char* what = "project_back_to_source";
    if (source_data.size() < source_x.size())
        throw std::invalid_argument(std::string(what) +
                                    ": source_data must have at least as many values as source_x (" +
                                    std::to_string(source_data.size()) + " < " + std::to_string(source_x.size()) +
                                    ")");
    const std::vector<entry> s = sorted_positions(source_x, what, "source_x");
    const auto N = static_cast<std::int64_t>(s.size());

    std::vector<double> out(target_x.size());
    for (std::size_t t = 0; t < target_x.size(); ++t) {
        const double target = target_x[t];
        // Here the window is set by distance. A target more than dr above all sources gets first =
        // N, and the empty window yields 0, as does an empty source list.
        const std::int64_t first = lower_index(s, target - dr);
        // Inclusive: the window also holds the first source at or beyond target + dr.
        const std::int64_t last = std::min<std::int64_t>(lower_index(s, target + dr), N - 1);
        // With sources 0, 1, 2, 3, target 1.2 and dr 1, the window covers entries 1 to 3, so the
        // source at 3 contributes from distance 1.8.
        out[t] = window_mean(s, first, last, source_x, source_data, target, b, dr, power_a);
    }
    return out;
}

}  // namespace geovex
