/*
 * Starts a detached thread per task and marks it with a thread-local flag.
 */
#include "module/detached.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace geovex {

namespace {

thread_local bool t_detached = false;

}  // namespace

bool run_detached(std::function<void()> work) {
    try {
        std::thread([work = std::move(work)]() mutable {
            t_detached = true;
            // An exception that left the thread's function would call std::terminate and end the
            // whole process.
            try {
                work();
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool on_detached_thread() { return t_detached; }

}  // namespace geovex
