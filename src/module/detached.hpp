#pragma once
// Work left to finish after the call that started it has answered: the last step of an
// interrupted solve and the freeing of a large problem, which take seconds that cannot
// be cut short. Each piece runs on a thread of its own and is counted, so that the
// process can wait for all of them before it tears down the libraries they use.
#include <functional>

namespace geovex {

// Runs work on a new thread and returns at once. Returns false when no thread can be
// started: work is then dropped unrun (its captures destroyed here), and the caller
// does what it had to do itself. An exception that work lets out is dropped.
bool run_detached(std::function<void()> work);

// Whether the current thread is one that run_detached started.
bool on_detached_thread();

// Waits until every piece of detached work has ended. The module calls it when the
// interpreter exits. A forked child, which inherits none of those threads, has none
// to wait for.
void wait_for_detached_work();

}  // namespace geovex
