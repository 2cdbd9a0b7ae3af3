#pragma once
// Calling a Python callable from any thread, in particular from the OpenMP workers of
// a binding that released the interpreter lock. Binding sources only.
//
// How to use it:
//   1. With the interpreter lock held (argument conversion), wrap the callable:
//          PythonCallable fn(py_object);
//      Copies of a PythonCallable are cheap and need no lock, so it may be captured
//      by value in std::function objects that the C++ cores copy around freely.
//   2. Release the interpreter lock before starting the workers (call_guard
//      <py::gil_scoped_release> on the binding, or a gil_scoped_release scope).
//   3. In the workers: double v = fn.call<double>(arg1, arg2);  arguments are
//      converted to Python and the result back inside the lock.
//   4. A Python exception leaves call() as py::error_already_set (a failed result
//      conversion as py::cast_error). Run each call inside the loop's FirstError
//      (parallel_for does that for its body): the first error is kept, the work not
//      yet started is skipped, and FirstError::rethrow on the calling thread, after
//      the region, raises it again; pybind11 restores it as the same Python
//      exception once the binding has taken the interpreter lock back.
//
// Calls are serialised by module_mutex, one Python call at a time. A thread never
// waits for the mutex while it holds the interpreter lock: a callback that lets the
// lock go (any NumPy call does) would otherwise let another thread take the lock and
// then wait forever for the mutex that the callback's thread holds. So the mutex is
// taken first, with the interpreter lock released (a caller that holds the lock lets
// it go while it waits), and then the interpreter lock.
//
// Re-entrant per thread: a callback that calls back into the module on its own
// thread (for example a transiogram entry evaluating a transiogram, or __call__ of
// an error function from inside a callback) calls straight through, as that thread
// already holds the mutex. A callback that starts new worker threads which call
// Python again would wait for the mutex its own thread holds; a binding that may be
// reached from inside a callback runs its Python-calling work on the calling thread
// alone when python_call_in_progress() is true (for_blocks' on_calling_thread keeps
// the blocks, and so the result, of the threaded run).
//
// A callable that only the thread of a call that keeps the interpreter lock calls (a
// solve's validation, between iterations) is made with serialised = false: no worker
// of the module calls it, so its calls take no mutex and interleave with other Python
// code as any code of that thread does.
//
// At the interpreter's exit (module/threads.hpp), a thread that is to park calls no more
// Python: it parks before a call and as it comes back from one, letting the interpreter
// lock go, whether it took the lock for the call (a worker) or held it already (the
// thread of a call that keeps the lock: a solve's validation, a Markov-chain
// simulation's transiogram entries). The exit waits for a call in progress, up to its
// limit; a call that outlives that is ended by the interpreter when its thread next
// takes the lock, and the thread parks there (parking_if_ended) instead of unwinding.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "module/bind_common.hpp"
#include "module/release_gil.hpp"

namespace geovex {

// The process-wide mutex of the module body (module.cpp).
extern std::shared_ptr<std::mutex> module_mutex;

namespace py_worker_detail {
inline thread_local int call_depth = 0;
}  // namespace py_worker_detail

// True on a thread that is inside a serialised Python call made through this header
// (the thread holds module_mutex).
inline bool python_call_in_progress() { return py_worker_detail::call_depth > 0; }

// Holds module_mutex (if serialised) and then the interpreter lock for one Python call.
class PythonCallScope {
public:
    explicit PythonCallScope(bool serialised) : serialised_(serialised) {
        if (parks_at_exit()) park_for_exit();
        const bool holds_gil = holds_interpreter_lock();
        if (serialised && py_worker_detail::call_depth == 0) {
            mutex_ = module_mutex;
            if (holds_gil) {
                // A free mutex is taken without letting the interpreter lock go (a
                // try never waits); only a busy one is waited for with it released.
                lock_ = std::unique_lock<std::mutex>(*mutex_, std::try_to_lock);
                if (!lock_.owns_lock()) {
                    ReleaseGil unlocked;  // taken back at the end of this scope
                    lock_.lock();
                }
            } else {
                lock_ = std::unique_lock<std::mutex>(*mutex_);
            }
        }
        if (serialised) ++py_worker_detail::call_depth;
        // Claimed once the mutex is held (a thread that waits for it behind one that
        // parked takes no lock, and the exit need not wait for it), and for the whole
        // call: the exit waits for the callback to come back, here, where it parks.
        if (!claim_interpreter_lock()) park_for_exit();
        claim_.held = true;
        if (!holds_gil) parking_if_ended([&] { gil_.emplace(); });
    }
    ~PythonCallScope() {
        if (parks_at_exit()) park_for_exit();
        gil_.reset();
        if (serialised_) --py_worker_detail::call_depth;
    }
    PythonCallScope(const PythonCallScope&) = delete;
    PythonCallScope& operator=(const PythonCallScope&) = delete;

private:
    // Dropped last, once the interpreter lock has been let go.
    struct Claim {
        bool held = false;
        ~Claim() {
            if (held) drop_interpreter_lock_claim();
        }
    } claim_;
    std::shared_ptr<std::mutex> mutex_;  // kept alive for the unlock
    std::unique_lock<std::mutex> lock_;
    std::optional<py::gil_scoped_acquire> gil_;
    const bool serialised_;
};

// A Python callable that may be called from any thread (see the top of this file).
class PythonCallable {
public:
    // Needs the interpreter lock. See the top of this file for `serialised`.
    explicit PythonCallable(py::object fn, bool serialised = true)
        : serialised_(serialised), fn_(new py::object(std::move(fn)), [](py::object* p) {
              // The last copy may go away on any thread, with or without the lock. On one
              // that is to park at the exit it is left to the process's end: taking the
              // lock there could end the thread inside a destructor.
              if (parks_at_exit()) return;
              py::gil_scoped_acquire gil;
              delete p;
          }) {}

    const py::object& object() const { return *fn_; }

    template <class R, class... Args>
    R call(Args&&... args) const {
        PythonCallScope scope(serialised_);
        // The Python objects live in this frame, outside the part the interpreter may
        // end: a thread ended there parks without releasing them.
        py::object arguments, result;
        std::optional<R> value;
        parking_if_ended([&] {
            arguments = py::make_tuple(std::forward<Args>(args)...);
            result = py::reinterpret_steal<py::object>(PyObject_Call(fn_->ptr(), arguments.ptr(), nullptr));
            if (!result) throw py::error_already_set();
            value.emplace(result.template cast<R>());
        });
        return std::move(*value);
    }

private:
    bool serialised_;
    std::shared_ptr<py::object> fn_;
};

}  // namespace geovex
