#pragma once

// The one place the level module starts threads. Work is cut into items
// whose bounds depend on the problem alone, never on the thread count, so
// that every item computes the same bits however many threads share them.

#include <atomic>
#include <cstdint>

namespace level {

// The processors this process may run on (its CPU affinity), at least 1.
int cpucount();

// Seconds on a monotonic clock, from an arbitrary start.
double seconds();

// Calls body(context, item, worker) once for every item in [0, items), on
// up to threads threads, the caller's among them, and returns when all are
// done; worker (below the number of threads used, 0 on the caller's) tells
// which thread runs the item, for per-thread scratch.
// Items are taken in index order by whichever thread is free. With one
// thread or one item everything runs on the caller's thread and no thread is
// started. A thread that cannot be started leaves its share to the others:
// every item still runs. body must not throw.
void parallelfor(int threads, int items, void (*body)(void *context, int item, int worker),
                 void *context);

// Waits until counter holds at least value and returns the value seen; every
// write made before the (release) store of that value is then seen too. It
// spins a while, then yields the processor between looks, so that waiting
// for a thread that is not running gives way to it. An item of parallelfor
// may wait for items before it: they were taken first, by threads that run
// them to the end, so such waits always end.
int64_t waitfor(const std::atomic<int64_t> &counter, int64_t value);

// parallelfor over a callable f(item, worker), for the kernels' own use.
template <class F>
void parallelfor(int threads, int items, F &&f)
{
    parallelfor(threads, items, [](void *c, int i, int t) { (*static_cast<F *>(c))(i, t); },
                static_cast<void *>(&f));
}

}  // namespace level
