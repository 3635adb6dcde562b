// relaxsweep against the plain reference, in one run: ns per voxel-sweep (one
// sweep per call, cap 1) of every path and of the reference, arrays allocated
// as a host does, and the ratio reference / path.
//
// Each benchmark is one grid and one change sum; every iteration runs each
// path and the reference once, timed one by one, so that the ratios come from
// the same moments of a noisy machine. The reported time is the module's own
// choice of path.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cpufeatures.h"
#include "hostbuffer.h"
#include "reference.h"
#include "relaxsweep.h"

namespace {

struct Arrays {
    std::vector<Buffer> in, d;
};

Arrays arrays(size_t voxels)
{
    std::mt19937 rng(1);
    Arrays a;
    for (int k = 0; k < 12; ++k) a.in.push_back(hostarray(voxels, rng, -1.0f, 1.0f));
    for (int k : {0, 4, 7}) a.in[k] = hostarray(voxels, rng, 1.0f, 3.0f);  // J11, J22, J33
    for (int k = 0; k < 3; ++k) a.d.push_back(hostarray(voxels, rng, 0.0f, 0.0f));
    return a;
}

enum Runner { Reference, Plain, Sse2, Avx2, Count };
const char *const kNames[] = {"reference", "plain", "sse2", "avx2"};

double seconds(Runner r, ChangeSum sum, Arrays &a, int nx, int ny, int nz)
{
    const auto start = std::chrono::steady_clock::now();
    const auto &in = a.in;
    if (r == Reference) {
        refrelaxsweep(sum, in[0].get(), in[1].get(), in[2].get(), in[3].get(), in[4].get(),
                      in[5].get(), in[6].get(), in[7].get(), in[8].get(), in[9].get(),
                      in[10].get(), in[11].get(), 1, 0.5, a.d[0].get(), a.d[1].get(),
                      a.d[2].get(), 1.9, nx, ny, nz);
    } else {
        const RelaxPath path = r == Avx2 ? RelaxPath::Avx2 : r == Sse2 ? RelaxPath::Sse2 : RelaxPath::Plain;
        relaxsweeppath(path, sum, in[0].get(), in[1].get(), in[2].get(), in[3].get(),
                       in[4].get(), in[5].get(), in[6].get(), in[7].get(), in[8].get(),
                       in[9].get(), in[10].get(), in[11].get(), 1, 0.5, a.d[0].get(),
                       a.d[1].get(), a.d[2].get(), 1.9, nx, ny, nz);
    }
    benchmark::DoNotOptimize(a.d[0][0]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void relax(benchmark::State &state, ChangeSum sum)
{
    const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1)),
              nz = static_cast<int>(state.range(2));
    const double voxels = static_cast<double>(nx) * ny * nz;
    Arrays a = arrays(static_cast<size_t>(voxels));
    // The paths this processor runs and that cover the grid (a path that does
    // not falls back to a narrower one and is not reported).
    std::vector<Runner> runners = {Reference, Plain};
    if (relaxpathfor(RelaxPath::Sse2, sum, nx, ny, nz) == RelaxPath::Sse2) runners.push_back(Sse2);
    if (cpuhasavx2() && relaxpathfor(RelaxPath::Avx2, sum, nx, ny, nz) == RelaxPath::Avx2)
        runners.push_back(Avx2);
    const RelaxPath own = relaxpathfor(relaxbestpath(), sum, nx, ny, nz);
    const Runner ownRunner = own == RelaxPath::Avx2 ? Avx2 : own == RelaxPath::Sse2 ? Sse2 : Plain;

    double total[Count] = {};
    for (auto _ : state) {
        double mine = 0;
        for (Runner r : runners) {
            const double s = seconds(r, sum, a, nx, ny, nz);
            total[r] += s;
            if (r == ownRunner) mine = s;
        }
        state.SetIterationTime(mine);
    }
    const double n = static_cast<double>(state.iterations()) * voxels * 1e-9;
    for (Runner r : runners) {
        state.counters[std::string(kNames[r]) + "_ns"] = total[r] / n;
        if (r != Reference) state.counters[std::string(kNames[r]) + "_x"] = total[Reference] / total[r];
    }
}

void grids(benchmark::internal::Benchmark *b)
{
    b->Args({32, 32, 32})->Args({128, 128, 128})->Args({256, 256, 256})->Args({200, 75, 50});
    b->ArgNames({"nx", "ny", "nz"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(relax, double, ChangeSum::Double)->Apply(grids);
BENCHMARK_CAPTURE(relax, single, ChangeSum::Single)->Apply(grids);

}  // namespace

BENCHMARK_MAIN();
