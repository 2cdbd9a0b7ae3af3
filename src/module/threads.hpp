#pragma once
// The thread-count rule and the one way the module runs a parallel loop, with the
// two guards every long call needs: fork safety and interrupts.
//
// How a long computation uses them:
// - Run parallel work through parallel_for (or for_each_target). Both refuse a team
//   in a forked child (check_team), poll for interrupts on the calling thread, and
//   stop every thread soon after an interrupt or a first error.
// - An OpenMP region written by hand calls `int nt = team_size(n_threads)` before
//   it, opens a RegionScope at the top of the region, runs each item through
//   FirstError::run and calls FirstError::watch at the end of its work-sharing loop
//   (declared nowait), then FirstError::rethrow after the region: see parallel_for.
// - A long serial loop, or one long item inside a parallel loop, calls
//   interruption_point() every few milliseconds of work: on the calling thread it
//   polls for Ctrl-C (and throws KeyboardInterrupt's exception), on other threads it
//   throws once the loop has failed, so the item ends early.
// - Work that may start threads outside OpenMP (FFTW's pool, a parallel Eigen
//   product) calls check_team(count) before it.
// Uninterrupted results do not change: the schedule stays static and every item
// still runs exactly once, on the thread it ran on before.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <exception>
#include <mutex>
#include <omp.h>
#include <utility>

namespace geovex {

// 0 -> all hardware threads; 1..hw -> as given; above hw -> hw;
// negative -> leave |n| hardware threads idle, at least one thread.
int check_n_threads(int n_threads);

// Call before work that runs on nt > 1 threads. A process that has started worker
// threads and then forked leaves its child with a thread pool that no longer exists
// (the next team waits for it forever): in such a child this throws
// std::runtime_error naming the fix. One-thread work always passes.
void check_team(int nt);

// check_n_threads(n_threads), passed through check_team.
int team_size(int n_threads);

// A work threshold: the thread count for n items of which each thread should get at
// least min_per_thread, and never more than check_n_threads(n_threads). A short loop
// then runs on fewer threads, down to the calling thread alone, where starting a team
// and waiting at its barrier would cost more than the team saves; on a machine whose
// cores are busy with other work, a team waits for each of its threads to get a core.
// For loops whose results do not depend on the thread count (parallel_for's).
inline int threads_for(std::int64_t n, std::int64_t min_per_thread, int n_threads) {
    const std::int64_t by_work = std::max<std::int64_t>(1, n / std::max<std::int64_t>(1, min_per_thread));
    return static_cast<int>(std::min<std::int64_t>(check_n_threads(n_threads), by_work));
}

// The exception interruption_point throws on a thread other than the caller's once
// the loop has failed: it only ends the item early, the first error is what the
// caller sees.
struct LoopStopped : std::exception {
    const char* what() const noexcept override { return "parallel loop stopped"; }
};

// The module installs the poll: it runs the interpreter's signal handlers on the
// thread that called into the module and throws what they raise (KeyboardInterrupt
// for Ctrl-C). `is_caller` tells whether the current thread is the one that may
// poll. Without an installed poll (plain C++), nothing is polled. A thread in a call
// that let the interpreter lock go (below) polls too, for the interpreter's exit only.
// `let_lock_go` lets the interpreter lock go if the current thread holds it: a thread
// that parks at the exit (below) must not keep the lock, which the exit needs.
struct InterruptPoll {
    bool (*is_caller)() = nullptr;
    void (*poll)() = nullptr;
    void (*let_lock_go)() = nullptr;
};
void set_interrupt_poll(InterruptPoll p);

// ---- interpreter exit --------------------------------------------------------------
// The exit must not wait for work that other threads run in the module (a fit on a
// daemon thread, the last step of an interrupted solve), and none of that work may go
// back into the interpreter while it finalises: a thread that takes the interpreter
// lock then is ended by the interpreter, unwinding through frames that must not unwind
// (the process aborts), and Python code it ran could write to streams being closed.
// So once begin_exit() has run, such work parks: its thread sleeps, holding what it
// holds, until the process ends and takes it and its memory back. The thread that runs
// the exit, and the loops it runs after, go on as before (later atexit functions may
// still call the module).
namespace detail {
extern std::atomic<bool> g_exit_began;
// The current thread runs the exit, or works in a loop that thread started after it began.
extern thread_local bool t_serves_exit;
}  // namespace detail

// Called once by the module's atexit hook, on the exiting thread.
void begin_exit();
inline bool exit_began() { return detail::g_exit_began.load(std::memory_order_relaxed); }
// Whether work on the current thread is to park.
inline bool parks_at_exit() { return exit_began() && !detail::t_serves_exit; }
// Stops the loops the current thread works in (their other threads leave their items at
// their next interruption point), lets the interpreter lock go if this thread holds it
// (a call that keeps the lock, a thread back from a Python call) and sleeps until the
// process ends.
[[noreturn]] void park_for_exit() noexcept;

// Runs f, inside which the interpreter may end the thread: a thread that takes the
// interpreter lock once finalisation has begun (back from a Python call that outlived the
// exit's wait, below) is ended by the interpreter with a forced unwind, which aborts the
// process at the first frame that may not unwind (a noexcept one, a catch-all that keeps
// errors) and crashes it at the first that releases a Python object without the lock.
// Such a thread parks here instead. The frames inside f unwind first, so f keeps its
// Python objects in the caller's frame and nothing in it may need the lock to unwind.
// Any other forced unwind (a cancelled thread) goes on as usual.
template <class F>
decltype(auto) parking_if_ended(F&& f) {
#if defined(__GLIBCXX__)
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        if (exit_began()) park_for_exit();
        throw;
    }
#else
    return f();
#endif
}

// A call that lets the interpreter lock go for its C++ work (module/release_gil.hpp)
// marks its thread for as long as it runs: the thread then polls for the exit.
void begin_unlocked_call();
void end_unlocked_call();

// Claims on the interpreter lock, held by a thread from just before it takes the lock
// (back) until it has let it go again or holds it for good: the end of a call that let
// it go, a Python call of module work (for all of it, since the callback takes the lock
// back each time it lets it go). claim_interpreter_lock() refuses once the exit has
// begun on a thread that is to park, which then parks without taking the lock; the
// exit waits for the claims made before, so that no thread is left to take the lock
// while the interpreter finalises.
bool claim_interpreter_lock();
void drop_interpreter_lock_claim();
// The exit's wait: true once every claim but the calling thread's own is gone, false if
// some are still held after `limit` (a Python call of a worker that takes that long).
bool wait_for_interpreter_lock_claims(std::chrono::milliseconds limit);

namespace detail {
extern InterruptPoll g_interrupt_poll;
// The failure flag of the innermost parallel loop the current thread works in.
extern thread_local const std::atomic<bool>* t_loop_failed;
// The flags of the loops around it, innermost first: a loop nested in an item of
// another (an error function inside a search's worker) stops when any of them fails,
// not only when its own does.
struct OuterLoop {
    const std::atomic<bool>* failed;
    const OuterLoop* next;
};
extern thread_local const OuterLoop* t_outer_loops;
bool outer_loop_failed();
// Polls at most every few milliseconds (time measured every few calls only).
void poll_throttled(bool force);
extern thread_local int t_poll_countdown;
}  // namespace detail

// See the comment at the top of this file.
inline void interruption_point() {
    if (detail::t_loop_failed && detail::t_loop_failed->load(std::memory_order_relaxed)) throw LoopStopped();
    if (detail::t_outer_loops && detail::outer_loop_failed()) throw LoopStopped();
    if (--detail::t_poll_countdown <= 0) detail::poll_throttled(false);
}

// Keeps the first exception thrown inside an OpenMP region so it can be rethrown
// after the region: an exception escaping the region would terminate the process.
// Once one is kept, later items are skipped.
class FirstError {
public:
    template <class F>
    void run(F&& f) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            interruption_point();
            f();
        } catch (...) {
            keep(std::current_exception());
        }
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Keeps the exception being handled (inside a catch block).
    void keep_current() noexcept { keep(std::current_exception()); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }
    // Called by every thread of the team when its share of the loop is done. The
    // calling thread, if it finishes first, keeps polling for interrupts until the
    // others are done, so a slow share elsewhere cannot delay Ctrl-C.
    void watch() noexcept;
    const std::atomic<bool>& failed_flag() const { return failed_; }
    // Made by the exiting thread (or a loop of it) after the exit began: the threads of
    // this loop go on at exit.
    bool serves_exit() const { return serves_exit_; }

private:
    void keep(std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(e);
        failed_.store(true, std::memory_order_relaxed);
    }
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
    std::atomic<int> done_{0};
    std::mutex mutex_;
    const bool serves_exit_ = detail::t_serves_exit;
};

// Opened at the top of a parallel region: interruption_point() on this thread then
// answers to this loop's failure flag, and still to those of the loops it is nested in;
// at the interpreter's exit, the thread parks or goes on as the loop's caller does.
class RegionScope {
public:
    explicit RegionScope(const FirstError& guard)
        : saved_(detail::t_loop_failed), outer_{saved_, detail::t_outer_loops}, saved_outer_(detail::t_outer_loops),
          saved_serves_exit_(detail::t_serves_exit) {
        if (saved_ && saved_ != &guard.failed_flag()) detail::t_outer_loops = &outer_;
        detail::t_loop_failed = &guard.failed_flag();
        detail::t_serves_exit = guard.serves_exit();
    }
    ~RegionScope() {
        detail::t_loop_failed = saved_;
        detail::t_outer_loops = saved_outer_;
        detail::t_serves_exit = saved_serves_exit_;
    }
    RegionScope(const RegionScope&) = delete;
    RegionScope& operator=(const RegionScope&) = delete;

private:
    const std::atomic<bool>* saved_;
    detail::OuterLoop outer_;
    const detail::OuterLoop* saved_outer_;
    const bool saved_serves_exit_;
};

// Runs body(i) for i in [0, n) on check_n_threads(n_threads) threads with a static
// schedule (each thread one contiguous block, so output slots written by index never
// depend on the thread count) and rethrows the first error after the loop. Returns
// the thread count used. The count goes to the region itself, never to the process's
// OpenMP setting, which other code (any OpenMP library, a product of one) reads.
template <class Body>
int parallel_for(std::int64_t n, int n_threads, Body&& body) {
    const int nt = team_size(n_threads);
    FirstError guard;
#pragma omp parallel num_threads(nt)
    {
        RegionScope scope(guard);
#pragma omp for schedule(static) nowait
        for (std::int64_t i = 0; i < n; ++i) {
            guard.run([&] { body(i); });
        }
        guard.watch();
    }
    guard.rethrow();
    return nt;
}

// Block t of m contiguous blocks of [0, n), the first n mod m blocks one longer: the
// share a static schedule gives thread t of m.
inline std::pair<std::int64_t, std::int64_t> block_bounds(std::int64_t n, int m, int t) {
    const std::int64_t q = n / m, r = n % m;
    const std::int64_t begin = q * t + std::min<std::int64_t>(t, r);
    return {begin, begin + q + (t < r ? 1 : 0)};
}

// Runs block(t, begin, end) for t = 0 … m-1 over the blocks of block_bounds. The blocks depend only on m, not on how many threads the runtime grants, so work
// that draws from one engine per block gives the same results under any team size.
// A block is long: it calls interruption_point() between its items.
// With on_calling_thread the same m blocks run one after another on the calling
// thread, in block order: for work that must not start other threads (their Python
// calls would wait for the module mutex that this thread holds). Work whose result
// does not depend on how its blocks interleave gives the same result either way.
template <class Block>
void for_blocks(std::int64_t n, int m, Block&& block, bool on_calling_thread = false) {
    const int team = on_calling_thread ? 1 : m;
    check_team(team);
    FirstError guard;
#pragma omp parallel num_threads(team)
    {
        RegionScope scope(guard);
#pragma omp for schedule(static, 1) nowait
        for (int t = 0; t < m; ++t) {
            const auto bounds = block_bounds(n, m, t);
            guard.run([&] { block(t, bounds.first, bounds.second); });
        }
        guard.watch();
    }
    guard.rethrow();
}

// A chain of short phases (a fit's steps, say) with serial stretches between them,
// run by one team that stays together from the first phase to the last: one OpenMP
// region around the chain, and between phases a barrier of this module that spins only
// briefly before its threads sleep. OpenMP's own barriers, and its idle threads
// between regions, spin for milliseconds unless OMP_WAIT_POLICY=passive is set before
// the runtime starts; on a machine whose cores are busy with other work, a spinning
// thread holds a core the others need and is not woken promptly when work arrives, so
// every region or barrier of a chain can wait a scheduler time slice for its last
// thread. A sleeping thread is woken at once.
//
// run_team(n_threads, chain) calls chain(team) on every thread of the team. The chain
// calls the same sequence of team.for_each / team.serial / team.decide / team.barrier
// on every thread (as OpenMP's work-sharing rules ask), and may leave early on
// team.stopped(), which every thread reads alike between two of them, or on what
// team.decide returned. Errors inside for_each and
// serial are kept (the first one) and rethrown by run_team; once one is kept, later
// phases do nothing. Ctrl-C is polled on the calling thread, working or waiting.
class TeamBarrier {
public:
    explicit TeamBarrier(int expected) : expected_(expected) {}
    // Sets the team size before any thread arrives (the team the runtime started).
    void expect(int n) { expected_ = n; }
    // Returns once every thread still in the team has arrived. The calling thread of
    // the module call (`caller`) polls for interrupts while it waits, keeping what
    // they raise in `guard`. A thread may `publish` a value (>= 0) as it arrives; every
    // thread gets back the value published at this barrier (0 if none was).
    int arrive_and_wait(bool caller, FirstError& guard, int publish = -1);
    // A thread that leaves the chain early stops counting for the barriers after.
    void depart(const FirstError& guard);
    // Whether the team had failed when the last barrier opened: the same answer on
    // every thread until the next barrier, so a chain can leave on it.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    void release_locked(const FirstError& guard);
    std::atomic<bool> stopped_{false};
    int expected_;
    int arrived_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    // Values published at the barriers of even and odd generations: the value of one
    // barrier stays readable until every thread has left it, since the next barrier of
    // the same parity cannot open before they all arrive at the one between.
    int published_[2] = {0, 0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

class Team {
public:
    Team(int rank, int size, FirstError& guard, TeamBarrier& barrier)
        : rank_(rank), size_(size), guard_(guard), barrier_(barrier) {}
    int rank() const { return rank_; }
    int size() const { return size_; }
    // See TeamBarrier::stopped.
    bool stopped() const { return barrier_.stopped(); }

    void barrier() { barrier_.arrive_and_wait(rank_ == 0, guard_); }

    // body(i) for this thread's contiguous share of [0, n) (the static split of
    // parallel_for: results written by index do not depend on the team size), then
    // the barrier.
    template <class Body>
    void for_each(std::int64_t n, Body&& body) {
        const auto [begin, end] = block_bounds(n, size_, rank_);
        for (std::int64_t i = begin; i < end && !guard_.failed(); ++i) guard_.run([&] { body(i); });
        barrier();
    }

    // f on the calling thread alone (rank 0), then the barrier.
    template <class F>
    void serial(F&& f) {
        if (rank_ == 0) guard_.run(std::forward<F>(f));
        barrier();
    }

    // f (returning a non-negative int) on rank 0 alone, then the barrier; every thread
    // returns f's value (0 if f failed). A value rank 0 wrote to shared state in a
    // serial step may be overwritten by its next serial step before a thread slow to
    // leave the barrier has read it, so every choice of a chain's course is made here.
    template <class F>
    int decide(F&& f) {
        int value = 0;
        if (rank_ == 0) guard_.run([&] { value = f(); });
        return barrier_.arrive_and_wait(rank_ == 0, guard_, rank_ == 0 ? value : -1);
    }

private:
    const int rank_, size_;
    FirstError& guard_;
    TeamBarrier& barrier_;
};

// The calling thread standing in for a whole team, for work written against Team
// that must also run inside another parallel loop: items in order, errors thrown as
// they come. Work whose items do not depend on one another's timing gives the same
// results either way.
struct SoloTeam {
    template <class Body>
    void for_each(std::int64_t n, Body&& body) {
        for (std::int64_t i = 0; i < n; ++i) {
            interruption_point();
            body(i);
        }
    }
    template <class F>
    void serial(F&& f) {
        f();
    }
    template <class F>
    int decide(F&& f) {
        return f();
    }
    bool stopped() const { return false; }
};

template <class Chain>
void run_team(int n_threads, Chain&& chain) {
    const int nt = team_size(n_threads);
    FirstError guard;
    TeamBarrier barrier(nt);
#pragma omp parallel num_threads(nt)
    {
        RegionScope scope(guard);
        // The runtime may grant fewer threads than asked for.
#pragma omp single
        barrier.expect(omp_get_num_threads());
        Team team(omp_get_thread_num(), omp_get_num_threads(), guard, barrier);
        try {
            chain(team);
        } catch (...) {
            // Thrown by the chain's own code between phases: kept, and this thread
            // no longer counts at the barriers the others still pass.
            guard.keep_current();
            barrier.depart(guard);
        }
    }
    guard.rethrow();
}

}  // namespace geovex
