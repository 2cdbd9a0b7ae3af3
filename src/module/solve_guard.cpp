#include "module/solve_guard.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <mutex>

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
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static State& state() {
        static State s;
        return s;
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
    errors.rethrow();
}

}  // namespace geovex
