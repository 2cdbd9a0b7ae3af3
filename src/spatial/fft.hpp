#pragma once
// Real 3-D arrays and half-spectrum complex arrays over FFTW3 (double precision).
// Layout: element (i, j, k) is at k + (j + i * N1) * N2, as in FFTW and the grids.
#include <cstdint>
#include <mutex>
#include <vector>

namespace geovex {

// Runs the FFT library's thread initialisation once per process.
void init_fft_threads();
// Every plan created afterwards uses check_n_threads(n_threads) threads.
void set_fft_n_threads(int n_threads);

namespace fft {

// The process-wide mutex that serialises FFT planning for callers that need a
// whole set-up (planning plus their own work) to be exclusive.
std::mutex& fft_mutex();

class complex_array;

class array {
public:
    array(const std::vector<double>& values, std::int64_t N0, std::int64_t N1, std::int64_t N2);
    array(double* buffer, std::int64_t N0, std::int64_t N1, std::int64_t N2);  // a view, never freed
    array(std::int64_t N0, std::int64_t N1, std::int64_t N2, double value);
    array(std::int64_t n, double value);
    virtual ~array() = default;
    array(const array&) = delete;
    array& operator=(const array&) = delete;

    double& operator()(std::int64_t i, std::int64_t j, std::int64_t k) {
        return data[wrap(k, N2) + (wrap(j, N1) + wrap(i, N0) * N1) * N2];
    }
    double operator()(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return data[wrap(k, N2) + (wrap(j, N1) + wrap(i, N0) * N1) * N2];
    }
    double& operator()(std::int64_t i) { return data[wrap(i, N0)]; }
    double operator()(std::int64_t i) const { return data[wrap(i, N0)]; }

    // Complex-to-real transform of the spectrum into this array, of rank ndims
    // (not normalised; the spectrum is overwritten).
    void backward(complex_array& spectrum);

    static std::int64_t wrap(std::int64_t i, std::int64_t n) { return i < 0 ? i + n : i; }

    std::int64_t N0 = 1, N1 = 1, N2 = 1;
    std::int64_t ndims = 1;
    std::int64_t size = 1;
    double* data = nullptr;
    std::vector<double> storage;
};

class complex_array {
public:
    complex_array() = default;
    explicit complex_array(std::int64_t n);
    virtual ~complex_array();
    complex_array(const complex_array&) = delete;
    complex_array& operator=(const complex_array&) = delete;

    // Real part of element (i, j, k); the imaginary part follows it.
    double& operator()(std::int64_t i, std::int64_t j, std::int64_t k) {
        return data[2 * (array::wrap(k, N2) + (array::wrap(j, N1) + array::wrap(i, N0) * N1) * N2)];
    }
    double& operator()(std::int64_t i) { return data[2 * array::wrap(i, N0)]; }
    double real(std::int64_t idx) const { return data[2 * idx]; }
    double imag(std::int64_t idx) const { return data[2 * idx + 1]; }

    // Real-to-complex transform of an N0 x N1 x N2 real array (not normalised):
    // extents become (N0, N1, N2 / 2 + 1).
    void forward(double* input, std::int64_t N0, std::int64_t N1, std::int64_t N2);

    std::int64_t size = 0;
    std::int64_t ndims = 1;
    std::int64_t N0 = 1, N1 = 1, N2 = 1;
    double* data = nullptr;  // interleaved (re, im), from fftw_malloc
};

// Complex-to-real 3-D transform of the spectrum into output (N0 x N1 x N2 doubles).
void backward_3d(double* output, const complex_array& spectrum, int N0, int N1, int N2);

}  // namespace fft
}  // namespace geovex
