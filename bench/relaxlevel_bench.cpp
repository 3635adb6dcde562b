// flowlevel's solve (level::relaxlevel, the sweeps shared among threads)
// against the solver's sequential sweep (relaxsweep, the path flowlevel took
// before), in one run: ns per voxel-sweep of relaxsweep and of relaxlevel on
// 1, 2, 4, 8 and 15 threads, and the ratio relaxsweep / relaxlevel.
//
// Each iteration runs every variant once, timed one by one from the same
// zero increments on arrays allocated as a host does, a solve of kSweeps
// sweeps (flow3d's cap on its finest level; the data never meets the stop
// test that soon, and relaxlevel's count says so). The reported time is
// relaxlevel's on all 15 threads.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "levelwork.h"
#include "relaxsweep.h"

namespace {

constexpr int kSweeps = 15;
constexpr int kThreads[] = {1, 2, 4, 8, 15};

struct Arrays {
    std::vector<Buffer> in, d;
    size_t voxels;
};

Arrays arrays(size_t voxels)
{
    std::mt19937 rng(1);
    Arrays a;
    a.voxels = voxels;
    for (int k = 0; k < 12; ++k) a.in.push_back(hostarray(voxels, rng, -1.0f, 1.0f));
    for (int k : {0, 4, 7}) a.in[k] = hostarray(voxels, rng, 1.0f, 3.0f);  // J11, J22, J33
    for (int k = 0; k < 3; ++k) a.d.push_back(hostarray(voxels, rng, 0.0f, 0.0f));
    return a;
}

// Seconds of one solve from zero increments: threads 0 is relaxsweep.
double seconds(int threads, Arrays &a, level::Grid g, int64_t &sweeps)
{
    for (auto &d : a.d) std::memset(d.get(), 0, a.voxels * sizeof(float));
    const auto &in = a.in;
    const float *J[9];
    for (int k = 0; k < 9; ++k) J[k] = in[k].get();
    const auto start = std::chrono::steady_clock::now();
    if (threads == 0) {
        relaxsweep(J[0], J[1], J[2], J[3], J[4], J[5], J[6], J[7], J[8], in[9].get(),
                   in[10].get(), in[11].get(), kSweeps, 0.5, a.d[0].get(), a.d[1].get(),
                   a.d[2].get(), 1.9, g.n1, g.n2, g.n3);
        sweeps = kSweeps;
    } else if (!level::relaxlevel(J, in[9].get(), in[10].get(), in[11].get(), g, kSweeps, 0.5,
                                  1.9, threads, a.d[0].get(), a.d[1].get(), a.d[2].get(),
                                  &sweeps)) {
        sweeps = 0;
    }
    benchmark::DoNotOptimize(a.d[0][0]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void solve(benchmark::State &state)
{
    const level::Grid g{static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                        static_cast<int32_t>(state.range(2))};
    const double voxels = static_cast<double>(g.n1) * g.n2 * g.n3;
    Arrays a = arrays(static_cast<size_t>(voxels));
    std::vector<int> runs = {0};
    for (int t : kThreads) runs.push_back(t);
    std::vector<double> total(runs.size(), 0.0);
    for (auto _ : state) {
        double mine = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            int64_t sweeps = 0;
            const double s = seconds(runs[i], a, g, sweeps);
            if (sweeps != kSweeps) {
                state.SkipWithError("a solve stopped before its cap");
                return;
            }
            total[i] += s;
            if (i + 1 == runs.size()) mine = s;
        }
        state.SetIterationTime(mine);
    }
    const double n = static_cast<double>(state.iterations()) * voxels * kSweeps * 1e-9;
    state.counters["relaxsweep_ns"] = total[0] / n;
    for (size_t i = 1; i < runs.size(); ++i) {
        const std::string t = std::to_string(runs[i]);
        state.counters["t" + t + "_ns"] = total[i] / n;
        state.counters["t" + t + "_x"] = total[0] / total[i];
    }
}

BENCHMARK(solve)
    ->Args({128, 128, 128})
    ->Args({256, 256, 176})
    ->ArgNames({"nx", "ny", "nz"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
