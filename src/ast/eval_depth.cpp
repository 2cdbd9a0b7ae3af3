/*
 * Measures the stack left on the calling thread and runs a job on a new thread whose stack size
 * the caller chooses. with_eval_depth uses the first to decide whether it needs the second. The
 * new thread never outlives the call, and an exception thrown by the job travels back to the
 * caller.
 */
#include "ast/eval_depth.hpp"

#include <pthread.h>

#include <exception>

namespace geovex {

namespace {

// The lowest usable address of this thread's stack, found once per thread.
const char* stack_floor() {
    thread_local const char* floor = [] {
        pthread_attr_t attr;
        const char* lo = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                std::size_t guard = 0;
                pthread_attr_getguardsize(&attr, &guard);
                // Adding the guard size keeps those bytes out of what stack_remaining reports.
                lo = static_cast<const char*>(addr) + guard;
            }
            pthread_attr_destroy(&attr);
        }
        return lo;
    }();
    return floor;
}

struct StackJob {
    const std::function<void()>* f;
    std::exception_ptr error;
};

void* run_job(void* p) {
    auto* job = static_cast<StackJob*>(p);
    // An exception leaving a thread's start routine would end the process, so it is stored for the
    // caller.
    try {
        (*job->f)();
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::size_t stack_remaining() {
    const char* lo = stack_floor();
    char here;
    if (!lo || &here <= lo) return 0;
    return static_cast<std::size_t>(&here - lo);
}

void run_with_stack(std::size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) throw std::runtime_error("cannot start an evaluation thread");
    pthread_attr_setstacksize(&attr, bytes);
    // The job and f stay on the caller's stack, which is valid only because the join below comes
    // before any return.
    StackJob job{&f, nullptr};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start an evaluation thread");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

void throw_too_deep(int height) {
    throw recursion_error("expression tree too deep to evaluate: " + std::to_string(height) + " levels (limit " +
                          std::to_string(max_eval_depth) + ")");
}

}  // namespace geovex
