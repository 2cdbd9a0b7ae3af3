#pragma once
// The parallel loop of the estimators: statically scheduled (each thread one
// contiguous block of targets, every result slot written by its own index, so
// results never depend on the thread count), one workspace per thread that lives
// for the whole loop, and no exception leaving the parallel region.
#include <cstdint>
#include <memory>

#include "module/threads.hpp"

namespace geovex {

// Runs body(i, workspace) for i in [0, n) on nt threads (an already resolved
// count); rethrows the first error after the loop.
template <class Workspace, class Body>
void for_each_target(std::int64_t n, int nt, Body&& body) {
    if (n <= 0) return;
    check_team(nt);
    FirstError guard;
#pragma omp parallel num_threads(nt)
    {
        RegionScope scope(guard);
        std::unique_ptr<Workspace> ws;
        guard.run([&] { ws = std::make_unique<Workspace>(); });
#pragma omp for schedule(static) nowait
        for (std::int64_t i = 0; i < n; ++i) {
            if (ws) guard.run([&] { body(i, *ws); });
        }
        guard.watch();
    }
    guard.rethrow();
}

}  // namespace geovex
