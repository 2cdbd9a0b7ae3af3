#include "module/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace geovex {

int check_n_threads(int n_threads) {
    // A platform that cannot tell its concurrency reports 0; one thread is the
    // only count that is always safe then.
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    if (hw <= 0) hw = 1;
    if (n_threads == 0) return hw;
    if (n_threads < 0) return std::max(1, hw + n_threads);
    return std::min(n_threads, hw);
}

// ---- fork guard ----------------------------------------------------------------

namespace {

std::atomic<bool> g_team_started{false};
std::atomic<bool> g_forked_after_team{false};

void forget_other_threads_claims();

void on_fork_child() {
    forget_other_threads_claims();
    if (!g_team_started.load(std::memory_order_relaxed)) return;
    g_forked_after_team.store(true, std::memory_order_relaxed);
    // OpenMP work that does not pass through check_team (another library's loop,
    // sized from this setting) then runs on the one thread the child has.
    omp_set_num_threads(1);
}

// Registered when the library is loaded, before any fork can matter.
const int g_atfork_registered = pthread_atfork(nullptr, nullptr, &on_fork_child);

}  // namespace

void check_team(int nt) {
    (void)g_atfork_registered;
    if (nt <= 1) return;
    if (g_forked_after_team.load(std::memory_order_relaxed))
        throw std::runtime_error(
            "this process was forked after geovex had started worker threads, which do not survive fork(); "
            "use the 'spawn' or 'forkserver' start method of multiprocessing, or n_threads=1 "
            "(set_fft_n_threads(1) for FFT arrays)");
    g_team_started.store(true, std::memory_order_relaxed);
}

int team_size(int n_threads) {
    const int nt = check_n_threads(n_threads);
    check_team(nt);
    return nt;
}

// ---- interrupts ----------------------------------------------------------------

namespace detail {

InterruptPoll g_interrupt_poll;
thread_local const std::atomic<bool>* t_loop_failed = nullptr;
thread_local int t_poll_countdown = 1;
thread_local const OuterLoop* t_outer_loops = nullptr;

bool outer_loop_failed() {
    for (const OuterLoop* l = t_outer_loops; l; l = l->next)
        if (l->failed && l->failed->load(std::memory_order_relaxed)) return true;
    return false;
}

namespace {

using clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kNeverAgain = 1 << 30;
// The stride is learnt from the calls before: a loop of cheap items followed by one of
// slow items (directions built, then compared pairwise) runs a whole stride of slow
// items before the clock is read again. Kept small, that stays under a second
// even for items of a few milliseconds, while a clock read every 256 calls costs a
// cheap loop almost nothing.
constexpr int kMaxStride = 256;

thread_local int t_is_caller = -1;  // unknown until first asked
thread_local int t_claims = 0;         // this thread's claims on the interpreter lock
thread_local int t_unlocked_calls = 0;  // calls on this thread that let the lock go
thread_local int t_stride = 1;
thread_local clock::time_point t_last_clock{};
thread_local clock::time_point t_last_poll{};

}  // namespace

void poll_throttled(bool force) {
    const InterruptPoll p = g_interrupt_poll;
    if (!p.poll || !p.is_caller) {
        t_poll_countdown = kNeverAgain;
        return;
    }
    if (t_is_caller < 0) t_is_caller = p.is_caller() ? 1 : 0;
    if (!t_is_caller && t_unlocked_calls == 0) {
        t_poll_countdown = kNeverAgain;
        return;
    }
    // The clock is read every t_stride calls; the stride follows the cost of the
    // work between calls, so cheap items pay almost nothing and slow ones are
    // still seen within the interval.
    const clock::time_point now = clock::now();
    if (!force) {
        const auto dt = now - t_last_clock;
        if (dt < std::chrono::milliseconds(1))
            t_stride = std::min(t_stride * 2, kMaxStride);
        else if (dt > std::chrono::milliseconds(5))
            t_stride = std::max(1, t_stride / 8);
    }
    t_last_clock = now;
    t_poll_countdown = t_stride;
    if (now - t_last_poll < kPollInterval) return;
    t_last_poll = now;
    p.poll();
}

}  // namespace detail

void set_interrupt_poll(InterruptPoll p) { detail::g_interrupt_poll = p; }

// ---- interpreter exit ----------------------------------------------------------------

namespace detail {
std::atomic<bool> g_exit_began{false};
thread_local bool t_serves_exit = false;
}  // namespace detail

namespace {
// The claims of all threads (trivially destroyed: threads that still run while the
// process exits may use it).
std::atomic<int> g_claims{0};

// A forked child has only the thread that forked, and that thread's claims.
void forget_other_threads_claims() { g_claims.store(detail::t_claims, std::memory_order_relaxed); }
}  // namespace

void begin_exit() {
    detail::t_serves_exit = true;
    detail::g_exit_began.store(true, std::memory_order_seq_cst);
}

void begin_unlocked_call() {
    ++detail::t_unlocked_calls;
    // A thread that polled before as one that never polls, polls again.
    detail::t_poll_countdown = 1;
}

void end_unlocked_call() { --detail::t_unlocked_calls; }

bool claim_interpreter_lock() {
    // Counted before the exit is checked, and the exit begun before the claims are
    // counted (both sequentially consistent): either this thread sees the exit, or the
    // exit sees this claim.
    g_claims.fetch_add(1, std::memory_order_seq_cst);
    if (detail::g_exit_began.load(std::memory_order_seq_cst) && !detail::t_serves_exit) {
        g_claims.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    ++detail::t_claims;
    return true;
}

void drop_interpreter_lock_claim() {
    --detail::t_claims;
    g_claims.fetch_sub(1, std::memory_order_seq_cst);
}

bool wait_for_interpreter_lock_claims(std::chrono::milliseconds limit) {
    const auto deadline = detail::clock::now() + limit;
    while (g_claims.load(std::memory_order_seq_cst) > detail::t_claims) {
        if (detail::clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void park_for_exit() noexcept {
    // The flags are the loops' own (FirstError objects that are never const); nobody
    // reads the loops' errors after, since their callers park too.
    if (detail::t_loop_failed) const_cast<std::atomic<bool>*>(detail::t_loop_failed)->store(true);
    for (const detail::OuterLoop* l = detail::t_outer_loops; l; l = l->next)
        if (l->failed) const_cast<std::atomic<bool>*>(l->failed)->store(true);
    // Before the claims go: the exit, done waiting for them, takes the lock at once.
    if (detail::g_interrupt_poll.let_lock_go) detail::g_interrupt_poll.let_lock_go();
    g_claims.fetch_sub(detail::t_claims, std::memory_order_seq_cst);
    detail::t_claims = 0;
    for (;;) pause();
}

void FirstError::watch() noexcept {
    const int team = omp_get_num_threads();
    done_.fetch_add(1, std::memory_order_acq_rel);
    if (team <= 1) return;
    const InterruptPoll p = detail::g_interrupt_poll;
    if (!p.is_caller || !(p.is_caller() || detail::t_unlocked_calls > 0)) return;
    // Yield at first (most teams finish together), then sleep briefly.
    const auto start = detail::clock::now();
    while (done_.load(std::memory_order_acquire) < team) {
        if (!failed()) {
            try {
                detail::poll_throttled(true);
            } catch (...) {
                keep(std::current_exception());
            }
        }
        if (detail::clock::now() - start < std::chrono::milliseconds(2))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// ---- team barrier ----------------------------------------------------------------

namespace {

// Long enough to catch a team whose threads arrive close together, as they do when
// the machine is free; short enough that a thread waiting for a serial stretch sleeps
// and is woken at once when the next phase starts.
constexpr auto kTeamSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void TeamBarrier::release_locked(const FirstError& guard) {
    stopped_.store(guard.failed(), std::memory_order_relaxed);
    arrived_ = 0;
    generation_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
}

void TeamBarrier::depart(const FirstError& guard) {
    std::lock_guard<std::mutex> lock(mutex_);
    --expected_;
    if (arrived_ > 0 && arrived_ >= expected_) release_locked(guard);
}

int TeamBarrier::arrive_and_wait(bool caller, FirstError& guard, int publish) {
    std::uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gen = generation_.load(std::memory_order_relaxed);
        int& slot = published_[gen & 1];
        if (arrived_ == 0) slot = 0;
        if (publish >= 0) slot = publish;
        if (++arrived_ >= expected_) {
            release_locked(guard);
            return slot;
        }
    }
    const auto poll = [&] { guard.run([] { detail::poll_throttled(true); }); };
    const auto start = detail::clock::now();
    for (int spins = 1; generation_.load(std::memory_order_acquire) == gen; ++spins) {
        if (spins % 64 == 0) {
            if (caller) poll();
            if (detail::clock::now() - start > kTeamSpin) break;
        }
        cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (generation_.load(std::memory_order_relaxed) == gen) {
        if (!caller) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        poll();
        lock.lock();
    }
    return published_[gen & 1];
}

}  // namespace geovex
