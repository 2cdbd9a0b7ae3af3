#pragma once
// The interpreter lock let go around a binding's C++ work: py::call_guard<ReleaseGil>
// on the binding, or a ReleaseGil scope. As py::gil_scoped_release, except at the
// interpreter's exit (module/threads.hpp): a thread other than the exiting one that
// would start such work then, or take the lock back after it, parks instead. Its call
// never returns, and the exit does not wait for it. Binding sources only.
#include <optional>

#include <pybind11/pybind11.h>

#include "module/threads.hpp"

namespace geovex {

// Whether the current thread holds the interpreter lock. PyGILState_Check answers yes
// once finalisation has dropped its record of threads; this reads only what
// finalisation never frees, so a thread that parks may ask at any time.
inline bool holds_interpreter_lock() {
    PyThreadState* own = PyGILState_GetThisThreadState();
    return own != nullptr && own == pybind11::detail::get_thread_state_unchecked();
}

class ReleaseGil {
public:
    ReleaseGil() {
        // The exit begins with the lock held, so this thread, holding it now, sees
        // whether it has (and lets the lock go as it parks).
        if (parks_at_exit()) park_for_exit();
        begin_unlocked_call();
        release_.emplace();
    }
    ~ReleaseGil() {
        end_unlocked_call();
        if (!claim_interpreter_lock()) park_for_exit();
        parking_if_ended([&] { release_.reset(); });
        drop_interpreter_lock_claim();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace geovex
