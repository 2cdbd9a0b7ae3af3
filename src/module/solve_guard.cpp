#include "module/solve_guard.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "module/detached.hpp"

namespace geovex {

namespace {

// First of the iteration callbacks: Ceres runs them after every iteration, the
// unsuccessful ones too, on the thread that called Solve. Once a functor has failed,
// each further iteration would only fail its evaluations again after a full linear
// solve; an interrupt that came while no functor ran on this thread is seen here.
class StopOnError final : public ceres::IterationCallback {
public:
    explicit StopOnError(SolveErrors& errors) : errors_(errors) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        errors_.poll();
        return errors_.failed() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
    }

private:
    SolveErrors& errors_;
};

// Ceres reports a failed evaluation of the Jacobian ("Terminating: ...") as an error
// whatever its logging option says, and so would a stopped solve. Its log level is a
// process-wide setting of its logging library: raised to fatal-only while any quiet
// solve runs (solves may run at the same time on several threads), and put back by
// the last one. Fatal messages, which come with an abort, still get through.
class QuietSolverLog {
public:
    QuietSolverLog() {
        std::lock_guard<std::mutex> lock(mutex());
        if (state().depth++ == 0) {
            state().saved = FLAGS_minloglevel;
            FLAGS_minloglevel = std::max<int>(FLAGS_minloglevel, google::GLOG_FATAL);
        }
    }
    ~QuietSolverLog() {
        std::lock_guard<std::mutex> lock(mutex());
        if (--state().depth == 0) FLAGS_minloglevel = state().saved;
    }
    QuietSolverLog(const QuietSolverLog&) = delete;
    QuietSolverLog& operator=(const QuietSolverLog&) = delete;

private:
    struct State {
        int depth = 0;
        int saved = 0;
    };
    // Never destroyed: a solve left running at the interpreter's exit may still use them
    // while the process destroys its statics.
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
    static State& state() {
        static State* s = new State();
        return *s;
    }
};

}  // namespace

void guarded_solve(ceres::Solver::Options options, ceres::Problem& problem, ceres::Solver::Summary& summary,
                   SolveErrors& errors, const std::string& what) {
    if (problem.NumResidualBlocks() == 0) throw std::invalid_argument(what + ": the problem has no residual blocks");
    StopOnError stop(errors);
    options.callbacks.insert(options.callbacks.begin(), &stop);
    if (options.minimizer_progress_to_stdout) {
        ceres::Solve(options, &problem, &summary);
    } else {
        options.logging_type = ceres::SILENT;
        QuietSolverLog quiet;
        ceres::Solve(options, &problem, &summary);
    }
    // One that ended on its own while the interpreter exits stops here.
    errors.park_if_exiting();
    errors.rethrow();
}

namespace {

// Residual blocks from which freeing a problem is left to a detached thread (about a
// tenth of a second's work).
constexpr int kLargeProblemBlocks = 100000;
// Jacobian entries from which a step's dense factorisation takes a noticeable time.
constexpr double kLongStepEntries = 4.0 * 1024 * 1024;
// How long an interrupted call waits for the step to end before it answers without it.
constexpr auto kStepGrace = std::chrono::milliseconds(150);
constexpr auto kPollPeriod = std::chrono::milliseconds(20);

}  // namespace

void release_solve_state(SolveState* state) noexcept {
    if (!state) return;
    if (!on_detached_thread() && state->problem.NumResidualBlocks() >= kLargeProblemBlocks &&
        run_detached([state] { delete state; }))
        return;
    delete state;
}

void guarded_solve(ceres::Solver::Options options, const std::shared_ptr<SolveState>& state,
                   ceres::Solver::Summary& summary, const std::string& what) {
    ceres::Problem& problem = state->problem;
    const double entries = double(problem.NumResiduals()) * double(problem.NumParameters());
    // Callbacks of the caller's could not outlive the call.
    if (problem.NumResidualBlocks() == 0 || entries < kLongStepEntries || !options.callbacks.empty())
        return guarded_solve(options, problem, summary, state->errors, what);

    struct Run {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        ceres::Solver::Summary summary;
    };
    auto run = std::make_shared<Run>();
    // The thread keeps the state and its own record alive for as long as it runs; its
    // errors stay in state->errors, read once it is done.
    const bool started = run_detached([state, run, options, what] {
        try {
            guarded_solve(options, state->problem, run->summary, state->errors, what);
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(run->mutex);
        run->done = true;
        run->done_cv.notify_all();
    });
    if (!started) return guarded_solve(options, problem, summary, state->errors, what);

    // Ctrl-C, or the failure of a loop around this call, kept here: the solve's own
    // errors never hold a Python exception, so the thread may drop them anywhere.
    FirstError interrupt;
    std::unique_lock<std::mutex> lock(run->mutex);
    while (!run->done) {
        if (run->done_cv.wait_for(lock, kPollPeriod, [&] { return run->done; })) break;
        lock.unlock();
        interrupt.run([] { detail::poll_throttled(true); });
        lock.lock();
        if (!interrupt.failed()) continue;
        state->errors.stop();
        if (!run->done_cv.wait_for(lock, kStepGrace, [&] { return run->done; })) {
            lock.unlock();
            interrupt.rethrow();
        }
        break;
    }
    summary = run->summary;
    lock.unlock();
    interrupt.rethrow();
    state->errors.rethrow();
}

}  // namespace geovex
