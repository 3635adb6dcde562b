// Threads for the level module, with no C++ runtime: POSIX threads on Linux,
// KERNEL32's on Windows. Each call starts its threads and joins them before
// it returns, so nothing outlives a call and nothing is left to stop when the
// host unloads the module.

#include "parallel.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <time.h>
// glibc 2.34 moved the thread calls into libc under a new version; binding
// them to the versions of 2.2.5, which every glibc keeps (in libpthread.so.0
// before 2.34), lets the module load on hosts with an older glibc.
#if defined(FLOWMEX_OLD_GLIBC_SYMBOLS)
__asm__(".symver pthread_create, pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join, pthread_join@GLIBC_2.2.5");
#endif
#endif

namespace level {

namespace {

// The most threads one call starts, the caller's not counted.
constexpr int kMostThreads = 255;

// Looks at a counter before waitfor starts yielding: some tens of
// microseconds, about what a thread of the solver's wavefront takes for its
// rows of a slice.
constexpr int kSpins = 1000;

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline void yield()
{
#ifdef _WIN32
    SwitchToThread();
#else
    sched_yield();
#endif
}

struct Shared {
    void (*body)(void *, int, int);
    void *context;
    int items;
    std::atomic<int> next;
};

struct Worker {
    Shared *shared;
    int index;
};

void work(Shared *s, int worker)
{
    for (int i = s->next.fetch_add(1, std::memory_order_relaxed); i < s->items;
         i = s->next.fetch_add(1, std::memory_order_relaxed))
        s->body(s->context, i, worker);
}

#ifdef _WIN32
DWORD WINAPI start(LPVOID p)
{
    const Worker *w = static_cast<const Worker *>(p);
    work(w->shared, w->index);
    return 0;
}
#else
void *start(void *p)
{
    const Worker *w = static_cast<const Worker *>(p);
    work(w->shared, w->index);
    return nullptr;
}
#endif

}  // namespace

int cpucount()
{
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    int n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
#endif
}

double seconds()
{
#ifdef _WIN32
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
#else
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
#endif
}

int64_t waitfor(const std::atomic<int64_t> &counter, int64_t value)
{
    for (int looks = 0;; ++looks) {
        const int64_t seen = counter.load(std::memory_order_acquire);
        if (seen >= value) return seen;
        if (looks < kSpins)
            pause();
        else
            yield();
    }
}

void parallelfor(int threads, int items, void (*body)(void *, int, int), void *context)
{
    if (items <= 0) return;
    Shared s;
    s.body = body;
    s.context = context;
    s.items = items;
    s.next.store(0, std::memory_order_relaxed);
    int extra = (threads < items ? threads : items) - 1;
    if (extra > kMostThreads) extra = kMostThreads;
    if (extra <= 0) {
        work(&s, 0);
        return;
    }
    Worker workers[kMostThreads];
    for (int i = 0; i < extra; ++i) workers[i] = Worker{&s, i + 1};
#ifdef _WIN32
    HANDLE handles[kMostThreads];
    int started = 0;
    for (; started < extra; ++started) {
        handles[started] = CreateThread(nullptr, 0, start, &workers[started], 0, nullptr);
        if (!handles[started]) break;
    }
    work(&s, 0);
    // At most MAXIMUM_WAIT_OBJECTS (64) handles per wait.
    for (int first = 0; first < started; first += MAXIMUM_WAIT_OBJECTS) {
        const int n = started - first < MAXIMUM_WAIT_OBJECTS ? started - first : MAXIMUM_WAIT_OBJECTS;
        WaitForMultipleObjects(static_cast<DWORD>(n), handles + first, TRUE, INFINITE);
    }
    for (int i = 0; i < started; ++i) CloseHandle(handles[i]);
#else
    pthread_t ids[kMostThreads];
    int started = 0;
    for (; started < extra; ++started)
        if (pthread_create(&ids[started], nullptr, start, &workers[started]) != 0) break;
    work(&s, 0);
    for (int i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
#endif
}

}  // namespace level
