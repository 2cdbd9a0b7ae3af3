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

class ReleaseGil {
public:
    ReleaseGil() {
        // The exit begins with the lock held, so this thread, holding it now, sees
        // whether it has.
        if (parks_at_exit()) {
            PyEval_SaveThread();
            park_for_exit();
        }
        begin_unlocked_call();
        release_.emplace();
    }
    ~ReleaseGil() {
        end_unlocked_call();
        if (!claim_interpreter_lock()) park_for_exit();
        release_.reset();
        drop_interpreter_lock_claim();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    std::optional<pybind11::gil_scoped_release> release_;
};

}  // namespace geovex
