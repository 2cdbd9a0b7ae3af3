#pragma once
// Every least-squares solve of the module goes through here. Ceres ends the whole
// process on some misuse (bounds on a block that is not in the problem, a problem
// without residual blocks) and std::terminate()s when an exception leaves a cost
// functor on one of its worker threads. So: validate what Ceres would abort on
// before building the problem, let functors fail an evaluation instead of throwing,
// end the solve at the first iteration after a failure, and rethrow the first stored
// exception once Solve has returned.
#include <ceres/ceres.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/detached.hpp"
#include "module/threads.hpp"

namespace geovex {

// The first exception raised inside any guarded functor of one solve.
class SolveErrors {
public:
    // Runs f (returning bool, as a Ceres functor does); an exception is kept and
    // turns the evaluation into a failed one, which Ceres handles without aborting.
    // Inside f, interruption_point() ends a long functor on any thread once the solve
    // has failed.
    template <class F>
    bool evaluate(F&& f) noexcept {
        park_if_exiting();
        if (errors_.failed()) return false;
        bool ok = false;
        RegionScope scope(errors_);
        errors_.run([&] { ok = f(); });
        return ok && !errors_.failed();
    }
    // An interruption point on the thread that runs the solver: an interrupt (or a
    // failed loop around the solve) is kept like a functor's exception.
    void poll() noexcept {
        park_if_exiting();
        errors_.run([] {});
    }
    // A solve begun before the interpreter's exit ends where it stands once the exit
    // has begun: every thread of it parks at its next evaluation, iteration or return
    // (module/threads.hpp), so that nothing of it runs past the step it is in, whoever
    // started it. A solve begun after goes on: the exiting thread's, or one that holds
    // the interpreter lock, which the exit waits for as for any call.
    void park_if_exiting() const noexcept {
        if (begun_before_exit_ && parks_at_exit()) park_for_exit();
    }
    // Fails the solve from outside (the call around it was interrupted): every later
    // evaluation fails at once and the solve ends after the step it is in. What is
    // kept is a plain C++ exception, never a Python one.
    void stop() noexcept {
        try {
            throw LoopStopped();
        } catch (...) {
            errors_.keep_current();
        }
    }
    bool failed() const { return errors_.failed(); }
    void rethrow() const { errors_.rethrow(); }

private:
    FirstError errors_;
    const bool begun_before_exit_ = !exit_began();
};

// A functor wrapper for AutoDiff, DynamicAutoDiff and NumericDiff cost functions:
// same call forms as the wrapped functor, exceptions stored in `errors`.
template <class Functor>
class Guarded {
public:
    Guarded(Functor f, SolveErrors* errors) : f_(std::move(f)), errors_(errors) {}
    // Freeing a problem left to a thread of its own stops at the interpreter's exit,
    // which takes the memory back at once.
    ~Guarded() {
        if (exit_began() && on_detached_thread()) park_for_exit();
    }
    Guarded(const Guarded&) = default;
    Guarded(Guarded&&) = default;

    template <class... Args>
    bool operator()(Args&&... args) const {
        return errors_->evaluate([&] { return static_cast<bool>(f_(std::forward<Args>(args)...)); });
    }

    const Functor& functor() const { return f_; }

private:
    Functor f_;
    SolveErrors* errors_;
};

template <class Functor>
Guarded<Functor>* make_guarded(Functor f, SolveErrors& errors) {
    return new Guarded<Functor>(std::move(f), &errors);
}

// Ceres counts a cost function's residuals and parameters in int and indexes its
// Jacobian (residuals x parameters) in int too: a larger block would wrap inside the
// solver and write outside its buffers. Callers compute sizes in 64 bits and check
// them here before building anything; `request` names what the caller asked for.
inline void check_block_size(std::int64_t n_residuals, std::int64_t n_parameters, const std::string& what,
                             const std::string& request) {
    constexpr std::int64_t limit = std::numeric_limits<int>::max();
    if (n_residuals <= limit && n_parameters <= limit && n_residuals * n_parameters <= limit) return;
    throw std::length_error(what + ": " + request + " needs a residual block of " + std::to_string(n_residuals) +
                            " residuals on " + std::to_string(n_parameters) +
                            " parameters, more than the solver can index (at most 2147483647 Jacobian entries "
                            "per block)");
}

// Bytes a residual block costs at least beyond its functor's data: Ceres's residual
// block and the dynamic cost function with its size lists (measured: 400 to 900).
constexpr double kResidualBlockBytes = 256.0;

// The residuals of a whole problem are counted in int as well.
inline void check_problem_residuals(std::int64_t n_residuals, const std::string& what, const std::string& request) {
    if (n_residuals > std::numeric_limits<int>::max())
        throw std::length_error(what + ": " + request + " needs more than 2147483647 residuals in one problem, " +
                                "more than the solver can count");
}

// Bounds on a parameter: refused before Ceres sees them when the block is not in the
// problem or the index lies outside it (both abort the process inside Ceres). A lower
// bound above its upper bound is left to the solver, which refuses the problem.
inline void set_bounds_checked(ceres::Problem& problem, double* block, int index, double lower, double upper,
                               const std::string& what) {
    if (!problem.HasParameterBlock(block))
        throw std::invalid_argument(what + ": bounds given for a parameter block that is not in the problem");
    if (index < 0 || index >= problem.ParameterBlockSize(block))
        throw std::invalid_argument(what + ": bound index " + std::to_string(index) + " outside its parameter block");
    problem.SetParameterLowerBound(block, index, lower);
    problem.SetParameterUpperBound(block, index, upper);
}

// Solve with the checks above: a problem without residual blocks is refused
// (Ceres aborts on it), and the first exception of a guarded functor is rethrown
// after Solve returns. Once a functor has failed (an interrupt, an exception), every
// later evaluation fails at once, and the solve ends after the iteration that saw it
// instead of shrinking its trust region through further linear solves; between
// iterations the calling thread polls for interrupts. Without progress output
// (minimizer_progress_to_stdout), the solver writes nothing to standard error.
// The summary is filled as Ceres leaves it; the caller reads the parameters as the
// solver left them.
void guarded_solve(ceres::Solver::Options options, ceres::Problem& problem, ceres::Solver::Summary& summary,
                   SolveErrors& errors, const std::string& what);

// A problem with what its solve needs, owned together so that the solve can outlive the
// call: a fit derives from it and adds its parameter blocks, and its functors keep
// their exceptions in `errors`. Made by make_solve_state.
struct SolveState {
    SolveState() = default;
    explicit SolveState(const ceres::Problem::Options& options) : problem(options) {}
    virtual ~SolveState() = default;
    SolveState(const SolveState&) = delete;
    SolveState& operator=(const SolveState&) = delete;

    SolveErrors errors;
    ceres::Problem problem;
};

// Deletes a state; one whose problem holds many residual blocks on a detached thread
// (module/detached.hpp), since freeing a million of them takes about a second.
void release_solve_state(SolveState* state) noexcept;

// A State (derived from SolveState) that its last owner, whoever that is, releases
// through release_solve_state: the calling thread then never waits for a large
// problem to be freed, neither after the solve nor on the way out of an interrupted
// build.
template <class State, class... Args>
std::shared_ptr<State> make_solve_state(Args&&... args) {
    return std::shared_ptr<State>(new State(std::forward<Args>(args)...),
                                  [](State* s) { release_solve_state(s); });
}

// guarded_solve of the state's problem. A problem whose steps take long (a dense
// factorisation of millions of rows runs for seconds, and nothing inside it can be
// interrupted) is solved on a thread of its own while the calling thread waits and
// polls for Ctrl-C. On an interrupt the solve is stopped; if the step it is in does not
// end within a moment, the call answers without it, and the thread ends the step and
// frees the problem afterwards. Results are those of guarded_solve. With callbacks in
// `options` (which the thread could not keep alive) the solve runs on the calling
// thread. At the interpreter's exit, a solve still running parks (SolveErrors), and so
// does a calling thread other than the exiting one: the exit waits for neither.
void guarded_solve(ceres::Solver::Options options, const std::shared_ptr<SolveState>& state,
                   ceres::Solver::Summary& summary, const std::string& what);

}  // namespace geovex
