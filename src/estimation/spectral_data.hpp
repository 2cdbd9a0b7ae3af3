#pragma once
// One-dimensional spectral tools: a signal's full discrete Fourier spectrum held in
// polar and Cartesian form, and resampling of scattered 1-D data onto an evenly
// spaced line and back.
#include <cstddef>
#include <tuple>
#include <vector>

namespace geovex {

// Coefficient k of samples x_0 .. x_{n-1} is sum_j x_j exp(-2 pi i j k / n), unnormalised;
// index 0 is the zero frequency. Immutable: every operation returns a new object.
class SpectralData1D {
public:
    // The phase list may be longer than the magnitudes; it keeps its length.
    SpectralData1D(std::vector<double> magnitude, std::vector<double> phase);

    static SpectralData1D forward(const std::vector<double>& data);
    std::vector<double> backward() const;
    SpectralData1D filter_frequencies(const std::vector<int>& frequencies) const;
    std::tuple<std::vector<double>, std::vector<double>> polar(bool shift = false) const;
    std::tuple<std::vector<double>, std::vector<double>> cartesian(bool shift = false) const;
    std::size_t size() const { return magnitude_.size(); }
    SpectralData1D smooth_frequencies(int window_size) const;

private:
    SpectralData1D() = default;

    std::vector<double> magnitude_;
    std::vector<double> phase_;
    std::vector<double> imaginary_;
    std::vector<double> real_;
};

// Cyclic rotation that moves index 0 to index n / 2 (the usual fftshift arrangement).
std::vector<double> half_swap(const std::vector<double>& values);

// Kernel-weighted resampling of (x, data) onto n_points positions lo + i * dr, with
// dr = (max x - min x) / n_points; returns (positions, values).
std::tuple<std::vector<double>, std::vector<double>> project_to_line(const std::vector<double>& x,
                                                                     const std::vector<double>& data, double b,
                                                                     double power_a, int n_points,
                                                                     int window_size);

// Kernel-weighted resampling of (source_x, source_data) at each target position, using
// the sources within dr of the target (plus the first one at or beyond target + dr).
std::vector<double> project_back_to_source(const std::vector<double>& target_x,
                                           const std::vector<double>& source_x,
                                           const std::vector<double>& source_data, double dr, double b,
                                           double power_a);

}  // namespace geovex
