#include "module/threads.hpp"

#include <algorithm>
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

}  // namespace geovex
