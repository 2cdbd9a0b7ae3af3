/*
 * Runs real-to-complex and complex-to-real transforms through FFTW. Each transform checks its
 * extents, prepares the library's threading, creates a plan, executes it once and destroys it. The
 * thread count set by set_fft_n_threads is process-wide and applies to plans created later. An
 * array either owns its values or views a caller's buffer, while a complex_array holds an FFTW
 * allocation that forward replaces. The mutex from fft_mutex is for callers to lock; the
 * transforms here do not take it.
 */
#include "spatial/fft.hpp"

#include <fftw3.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "estimation/memory_limit.hpp"
#include "module/threads.hpp"

namespace geovex {

namespace {

constexpr unsigned kPlannerFlags = 128;  // FFTW_ESTIMATE_PATIENT: fast planning, plans used once
std::once_flag g_threads_once;
// Last count passed to set_fft_n_threads, kept so that each transform can check the team before
// planning.
std::atomic<int> g_fft_threads{1};

// FFTW's worker threads, once started, do not survive fork() either.
void prepare_transform() {
    init_fft_threads();
    check_team(g_fft_threads.load(std::memory_order_relaxed));
}

// The plan calls take int extents, so a larger value would be cut by the casts in the transforms.
void check_extent(std::int64_t n) {
    if (n < 1 || n > std::numeric_limits<int>::max())
        throw std::invalid_argument("FFT extents must lie between 1 and " +
                                    std::to_string(std::numeric_limits<int>::max()) + ", got " +
                                    std::to_string(n));
}

// FFTW's planner is not reentrant. The planner is made thread-safe at initialisation;
// init_fft_threads is called lazily here as well, so a plan can never be created
// before that.
fftw_plan checked(fftw_plan plan) {
    if (!plan) throw std::runtime_error("The FFT library could not create a plan");
    return plan;
}

// Takes over the plan and destroys it after one execution, so a plan must not be passed in twice.
void run_once(fftw_plan plan) {
    fftw_execute(plan);
    fftw_destroy_plan(plan);
}

}  // namespace

void init_fft_threads() {
    // Concurrent first callers wait here until the initialisation has finished, so none of them
    // can go on to plan too early.
    std::call_once(g_threads_once, [] {
        fftw_init_threads();
        fftw_make_planner_thread_safe();
    });
}

void set_fft_n_threads(int n_threads) {
    // FFTW requires its thread initialisation before the thread count for plans can be set.
    init_fft_threads();
    const int nt = check_n_threads(n_threads);
    fftw_plan_with_nthreads(nt);
    g_fft_threads.store(nt, std::memory_order_relaxed);
}

namespace fft {

std::mutex& fft_mutex() {
    static std::mutex* m = new std::mutex();  // never destroyed before exit
    return *m;
}

namespace {
// Counts the extents above 1, so 64 x 32 x 1 has rank 2. The rank selects the plan in
// array::backward.
std::int64_t count_dims(std::int64_t a, std::int64_t b, std::int64_t c) {
    return (a > 1) + (b > 1) + (c > 1);
}
}  // namespace

array::array(const std::vector<double>& values, std::int64_t n0, std::int64_t n1, std::int64_t n2)
    : N0(n0), N1(n1), N2(n2), ndims(count_dims(n0, n1, n2)), size(n0 * n1 * n2), storage(values) {
    // Points at the array's own copy of the values; resizing storage later would leave this
    // pointer dangling.
    data = storage.data();
}

// Leaves storage empty, so the caller must keep the buffer alive for as long as the view is used.
array::array(double* buffer, std::int64_t n0, std::int64_t n1, std::int64_t n2)
    : N0(n0), N1(n1), N2(n2), ndims(count_dims(n0, n1, n2)), size(n0 * n1 * n2), data(buffer) {}

// The rank is 3 whatever the extents are, so backward uses the 3-D plan even if one of them is 1.
array::array(std::int64_t n0, std::int64_t n1, std::int64_t n2, double value)
    : N0(n0), N1(n1), N2(n2), ndims(3), size(n0 * n1 * n2),
      storage(static_cast<std::size_t>(n0 * n1 * n2), value) {
    data = storage.data();
}

array::array(std::int64_t n, double value)
    : N0(n), N1(1), N2(1), ndims(1), size(n), storage(static_cast<std::size_t>(n), value) {
    data = storage.data();
}

void array::backward(complex_array& spectrum) {
    if (ndims < 1 || ndims > 3) return;
    check_extent(N0);
    if (ndims >= 2) check_extent(N1);
    if (ndims == 3) check_extent(N2);
    // The spectrum of real data is conjugate symmetric, so only half of the last axis is stored. A
    // 4 x 6 array needs 4 * (6 / 2 + 1) = 16 complex values.
    const std::int64_t needed = ndims == 1 ? N0 / 2 + 1 : ndims == 2 ? N0 * (N1 / 2 + 1) : N0 * N1 * (N2 / 2 + 1);
    if (!spectrum.data || spectrum.size < needed)
        throw std::invalid_argument("The spectrum is smaller than the half spectrum of the array");
    // An array built from a value list does not check its count against its extents:
    // never let the transform write past its own storage.
    const std::int64_t written = ndims == 1 ? N0 : ndims == 2 ? N0 * N1 : N0 * N1 * N2;
    // Equal pointers mark an array that owns its values. The length behind a view is not known
    // here, so it is not checked.
    if (data == storage.data() && static_cast<std::int64_t>(storage.size()) < written)
        throw std::invalid_argument("The array holds fewer values than its extents need");
    prepare_transform();
    auto* in = reinterpret_cast<fftw_complex*>(spectrum.data);
    fftw_plan plan;
    if (ndims == 1)
        plan = fftw_plan_dft_c2r_1d(static_cast<int>(N0), in, data, kPlannerFlags);
    else if (ndims == 2)
        plan = fftw_plan_dft_c2r_2d(static_cast<int>(N0), static_cast<int>(N1), in, data, kPlannerFlags);
    else
        plan = fftw_plan_dft_c2r_3d(static_cast<int>(N0), static_cast<int>(N1), static_cast<int>(N2), in, data,
                                    kPlannerFlags);
    // A forward and a backward transform together multiply each value by the product of the
    // extents, for example by 64 for 4 x 4 x 4; the caller has to divide.
    run_once(checked(plan));
}

complex_array::complex_array(std::int64_t n) : size(n), ndims(1), N0(n) {
    if (n < 0) throw std::invalid_argument("A complex array cannot have a negative size");
    // A size of 0 still allocates one element, so data is not null after construction. The values
    // are left uninitialised.
    data = static_cast<double*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n > 0 ? n : 1)));
    if (!data) throw allocation_failure("an FFT array of " + std::to_string(n) + " complex values");
}

complex_array::~complex_array() {
    if (data) fftw_free(data);
}

void complex_array::forward(double* input, std::int64_t n0, std::int64_t n1, std::int64_t n2) {
    check_extent(n0);
    check_extent(n1);
    check_extent(n2);
    const std::int64_t half = n2 / 2 + 1;
    const std::int64_t n = n0 * n1 * half;
    // The result goes to a new buffer, and the members change only after the transform has run, so
    // a failed allocation or plan leaves the old contents in place.
    auto* buffer = static_cast<double*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n)));
    if (!buffer) throw allocation_failure("an FFT array of " + std::to_string(n) + " complex values");
    prepare_transform();
    fftw_plan plan = fftw_plan_dft_r2c_3d(static_cast<int>(n0), static_cast<int>(n1), static_cast<int>(n2), input,
                                          reinterpret_cast<fftw_complex*>(buffer), kPlannerFlags);
    if (!plan) {
        // Has to come before checked, which throws on the null plan and would leak the buffer.
        fftw_free(buffer);
        checked(plan);
    }
    run_once(plan);
    if (data) fftw_free(data);
    data = buffer;
    size = n;
    ndims = 3;
    N0 = n0;
    N1 = n1;
    // N2 holds the stored half extent, which element access needs for its strides. The real extent
    // cannot be recovered from it: 6 and 7 both give 4.
    N2 = half;
}

// The const reference does not protect the coefficients: a multi-dimensional complex-to-real
// transform overwrites its input. The output must have room for n0 * n1 * n2 doubles, which cannot
// be checked here.
void backward_3d(double* output, const complex_array& spectrum, int n0, int n1, int n2) {
    check_extent(n0);
    check_extent(n1);
    check_extent(n2);
    if (!spectrum.data || spectrum.size < static_cast<std::int64_t>(n0) * n1 * (n2 / 2 + 1))
        throw std::invalid_argument("The spectrum is smaller than the half spectrum of the output");
    prepare_transform();
    fftw_plan plan = fftw_plan_dft_c2r_3d(n0, n1, n2, reinterpret_cast<fftw_complex*>(spectrum.data), output,
                                          kPlannerFlags);
    run_once(checked(plan));
}

}  // namespace fft
}  // namespace geovex
