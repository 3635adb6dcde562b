// flowlevel's measure of alignment (level::alignlevel) on its vector paths
// against the plain loops it had before them (align_plain.cpp), in one run: ns per voxel of the plain loops, of the baseline's
// lanes (SSE2) and of the widest (AVX2 where the processor has it), one
// thread, with and without a global motion, and the ratios plain / lanes.
// Every variant's measure is checked to the bit against the plain loops'.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "levelwork.h"

// The kernel before its lanes (align_plain.cpp).
namespace alignbench {
bool alignplain(const float *B, const float *A, const float *u, const float *v, const float *w,
                level::Grid g, const level::WarpSpec &spec, double edge, int threads,
                double *measure, double scales[2]);
}

namespace {

using level::Grid;

// Every axis's gradient component whole, as the plain kernel takes them.
constexpr double kAllAxes[3] = {1, 1, 1};

void align(benchmark::State &state)
{
    const Grid g{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                 static_cast<int32_t>(state.range(2))};
    const bool moved = state.range(3) != 0;
    const size_t n = size_t(g.n1) * g.n2 * g.n3;
    std::mt19937 rng(45);
    const Buffer A = hostarray(n, rng, 0.0f, 1.0f), B = hostarray(n, rng, 0.0f, 1.0f),
                 u = hostarray(n, rng, -2.0f, 2.0f), v = hostarray(n, rng, -2.0f, 2.0f),
                 w = hostarray(n, rng, -2.0f, 2.0f);
    level::WarpSpec spec;
    spec.f = 1.0f;
    spec.affine = moved;
    const double T[12] = {0.99, 0.02, -0.01, -0.02, 1.01, 0.01, 0.01, -0.01, 0.98, 1.3, -0.7, 0.4};
    std::memcpy(spec.T, T, sizeof T);
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        double m[3] = {0, 0, 0};
        for (int variant = 0; variant < 3; ++variant) {
            const auto start = std::chrono::steady_clock::now();
            bool ok;
            if (variant == 0)
                ok = alignbench::alignplain(B.get(), A.get(), u.get(), v.get(), w.get(), g, spec,
                                            1.0, 1, &m[0], nullptr);
            else
                ok = level::alignlevel(B.get(), A.get(), u.get(), v.get(), w.get(), g, spec, 1.0,
                                       kAllAxes, 1, &m[variant], nullptr,
                                       variant == 1 ? level::Lanes::Baseline : level::Lanes::Best);
            if (!ok) { 
                state.SkipWithError("out of memory");
                return;
            }
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            seconds[variant] += s;
            if (variant == 2) state.SetIterationTime(s);
        }
        if (std::memcmp(&m[0], &m[1], sizeof(double)) || std::memcmp(&m[0], &m[2], sizeof(double))) {
            state.SkipWithError("a path's measure differs from the plain loops'");
            return;
        }
    }
    const double per = static_cast<double>(state.iterations()) * static_cast<double>(n) * 1e-9;
    state.counters["plain_ns"] = seconds[0] / per;
    state.counters["sse2_ns"] = seconds[1] / per;
    state.counters["best_ns"] = seconds[2] / per;
    state.counters["sse2_x"] = seconds[0] / seconds[1];
    state.counters["best_x"] = seconds[0] / seconds[2];
}

BENCHMARK(align)
    ->Args({32, 32, 32, 0})
    ->Args({121, 145, 121, 0})
    ->Args({121, 145, 121, 1})
    ->Args({256, 256, 256, 1})
    ->ArgNames({"nx", "ny", "nz", "moved"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
