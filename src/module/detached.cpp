#include "module/detached.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace geovex {

namespace {

// Never destroyed: a detached thread may still end while the process exits.
struct Registry {
    std::mutex mutex;
    std::condition_variable* done = new std::condition_variable();
    int running = 0;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

thread_local bool t_detached = false;

// Fork while another thread holds the registry's lock would leave it locked for ever
// in the child: the lock is taken around fork. The child has none of the threads the
// count stands for, and no thread of its own waiting on the condition.
void before_fork() { registry().mutex.lock(); }
void after_fork_parent() { registry().mutex.unlock(); }
void after_fork_child() {
    Registry& r = registry();
    r.running = 0;
    r.done = new std::condition_variable();  // the parent's may hold its waiters
    r.mutex.unlock();
}

const int g_registered = pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);

void finished() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--r.running == 0) r.done->notify_all();
}

}  // namespace

bool run_detached(std::function<void()> work) {
    (void)g_registered;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.running;
    }
    try {
        std::thread([work = std::move(work)]() mutable {
            t_detached = true;
            try {
                work();
            } catch (...) {
            }
            // The work's captures go before the count does.
            work = nullptr;
            finished();
        }).detach();
    } catch (const std::system_error&) {
        finished();
        return false;
    }
    return true;
}

bool on_detached_thread() { return t_detached; }

void wait_for_detached_work() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    while (r.running > 0) r.done->wait(lock);
}

}  // namespace geovex
