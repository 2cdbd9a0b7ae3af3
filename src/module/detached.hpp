#pragma once
// Work left to finish after the call that started it has answered: the last step of an
// interrupted solve and the freeing of a large problem, which take seconds that cannot
// be cut short. Each runs on a thread of its own. The interpreter's exit waits for
// neither: a solve parks at its next evaluation, a freeing at the next cost function
// it deletes (module/solve_guard.hpp), and the process takes the memory back.
#include <functional>

namespace geovex {

// Runs work on a new thread and returns at once. Returns false when no thread can be
// started: work is then dropped unrun (its captures destroyed here), and the caller
// does what it had to do itself. An exception that work lets out is dropped.
bool run_detached(std::function<void()> work);

// Whether the current thread is one that run_detached started.
bool on_detached_thread();

}  // namespace geovex
