// flowlevel's intensity matching (level::detail::matchlevel, the local fit
// the warp takes with 'local') against the kernel as it was before its
// block sums and its upsampling took loops over a row's blocks and voxels
// (matching_plain.cpp), in one run: ns per voxel of each, one thread, for
// windows of 3 voxels (sums on the grid itself), 6 (every other voxel) and
// 12 (every fourth) along each axis, and the ratio plain / now. Each result
// is checked to the bit against the plain kernel's.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "levelcommon.h"
#include "levelwork.h"
#include "matching.h"

// The kernel before (matching_plain.cpp).
namespace matchingbench {
bool matchplain(const float *A, const float *W, const float *M, float *It, level::Grid g,
                const level::WarpSpec &p, int threads, level::detail::Path path);
}

namespace {

void matching(benchmark::State &state)
{
    const level::Grid g{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                        static_cast<int32_t>(state.range(2))};
    const double window = static_cast<double>(state.range(3));
    const size_t n = size_t(g.n1) * g.n2 * g.n3;
    std::mt19937 rng(45);
    const Buffer A = hostarray(n, rng, 0.0f, 1.0f), W = hostarray(n, rng, 0.0f, 1.0f),
                 M = hostarray(n, rng, 1.0f, 1.0f);
    std::vector<float> It[2];
    for (auto &x : It) x.assign(n, 0.0f);
    level::WarpSpec spec;
    spec.local = true;
    spec.window[0] = spec.window[1] = spec.window[2] = window;
    spec.tau = 0.1;
    const level::detail::Path path = level::detail::pathfor(level::Lanes::Best);
    double seconds[2] = {0, 0};
    for (auto _ : state) {
        for (int variant = 0; variant < 2; ++variant) {
            const auto start = std::chrono::steady_clock::now();
            const bool ok =
                variant == 0
                    ? matchingbench::matchplain(A.get(), W.get(), M.get(), It[0].data(), g, spec, 1, path)
                    : level::detail::matchlevel(A.get(), W.get(), M.get(), It[1].data(), g, spec, 1,
                                                path);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("out of memory");
                return;
            }
            seconds[variant] += s;
            if (variant == 1) state.SetIterationTime(s);
        }
        if (std::memcmp(It[0].data(), It[1].data(), n * sizeof(float))) {
            state.SkipWithError("the matching differs from the plain kernel's");
            return;
        }
    }
    const double per = static_cast<double>(state.iterations()) * static_cast<double>(n) * 1e-9;
    state.counters["plain_ns"] = seconds[0] / per;
    state.counters["now_ns"] = seconds[1] / per;
    state.counters["x"] = seconds[0] / seconds[1];
}

BENCHMARK(matching)
    ->Args({32, 32, 32, 6})
    ->Args({121, 145, 121, 3})
    ->Args({121, 145, 121, 6})
    ->Args({121, 145, 121, 12})
    ->Args({256, 256, 176, 6})
    ->ArgNames({"nx", "ny", "nz", "window"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
