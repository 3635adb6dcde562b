// flowlevel's structural descriptor (level::describelevel) against the
// kernel as it was before e^-x took vectors and its channels were smoothed
// in place (describe_plain.cpp), in one run: ns per voxel of each (12 channels, a patch of 0.7 voxels as flow3d
// takes it, the descriptor reduced to half size as flow3d asks for it), on
// the widest lanes and on the baseline's, one thread, and the ratios plain /
// now. Each result is checked to the bit against the plain kernel's.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "levelwork.h"

// The kernel before (describe_plain.cpp).
namespace describebench {
bool describeplain(const float *V, level::Grid g, double sigma, double floor, level::Grid to,
                   int threads, float *D, level::Lanes lanes);
}

namespace {

void describe(benchmark::State &state)
{
    const level::Grid g{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                        static_cast<int32_t>(state.range(2))};
    const level::Grid to{(g.n1 + 1) / 2, (g.n2 + 1) / 2, (g.n3 + 1) / 2};
    const size_t n = size_t(g.n1) * g.n2 * g.n3, out = size_t(to.n1) * to.n2 * to.n3 * 12;
    std::mt19937 rng(45);
    const Buffer V = hostarray(n, rng, 0.0f, 1.0f);
    std::vector<float> D[4];
    for (auto &d : D) d.assign(out, 0.0f);
    // plain and now, each on the baseline's lanes and on the widest
    double seconds[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        for (int variant = 0; variant < 4; ++variant) {
            const level::Lanes lanes = variant % 2 ? level::Lanes::Best : level::Lanes::Baseline;
            const auto start = std::chrono::steady_clock::now();
            const bool ok =
                variant < 2
                    ? describebench::describeplain(V.get(), g, 0.7, 1e-4, to, 1, D[variant].data(), lanes)
                    : level::describelevel(V.get(), g, 0.7, 1e-4, to, 1, D[variant].data(), lanes);
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("out of memory");
                return;
            }
            seconds[variant] += s;
            if (variant == 3) state.SetIterationTime(s);
        }
        for (int variant = 1; variant < 4; ++variant)
            if (std::memcmp(D[0].data(), D[variant].data(), out * sizeof(float))) {
                state.SkipWithError("a descriptor differs from the plain kernel's");
                return;
            }
    }
    const double per = static_cast<double>(state.iterations()) * static_cast<double>(n) * 1e-9;
    state.counters["plain_sse2_ns"] = seconds[0] / per;
    state.counters["plain_best_ns"] = seconds[1] / per;
    state.counters["sse2_ns"] = seconds[2] / per;
    state.counters["best_ns"] = seconds[3] / per;
    state.counters["sse2_x"] = seconds[0] / seconds[2];
    state.counters["best_x"] = seconds[1] / seconds[3];
}

BENCHMARK(describe)
    ->Args({32, 32, 32})
    ->Args({121, 145, 121})
    ->Args({256, 256, 176})
    ->ArgNames({"nx", "ny", "nz"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
