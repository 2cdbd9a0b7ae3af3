#pragma once
// The thread-count rule and the one way the module runs a parallel loop.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <omp.h>

namespace geovex {

// 0 -> all hardware threads; 1..hw -> as given; above hw -> hw;
// negative -> leave |n| hardware threads idle, at least one thread.
int check_n_threads(int n_threads);

// Keeps the first exception thrown inside an OpenMP region so it can be rethrown
// after the region: an exception escaping the region would terminate the process.
class FirstError {
public:
    template <class F>
    void run(F&& f) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
};

// Sets the OpenMP thread count to check_n_threads(n_threads), runs body(i) for
// i in [0, n) with a static schedule (each thread one contiguous block, so output
// slots written by index never depend on the thread count) and rethrows the first
// error after the loop. Returns the thread count used.
template <class Body>
int parallel_for(std::int64_t n, int n_threads, Body&& body) {
    const int nt = check_n_threads(n_threads);
    omp_set_num_threads(nt);
    FirstError guard;
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        guard.run([&] { body(i); });
    }
    guard.rethrow();
    return nt;
}

}  // namespace geovex
