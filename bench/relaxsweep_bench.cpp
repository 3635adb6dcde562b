// relaxsweep against the plain reference, in one run: ns per voxel-sweep (one
// sweep per iteration, cap 1), arrays allocated as a host does.

#include <vector>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "reference.h"
#include "relaxsweep.h"

namespace {

template <bool Reference>
void relax(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const size_t voxels = static_cast<size_t>(n) * n * n;
    std::mt19937 rng(1);
    std::vector<Buffer> in;
    for (int k = 0; k < 12; ++k) in.push_back(hostarray(voxels, rng, -1.0f, 1.0f));
    for (int k : {0, 4, 7}) in[k] = hostarray(voxels, rng, 1.0f, 3.0f);  // J11, J22, J33
    std::vector<Buffer> d;
    for (int k = 0; k < 3; ++k) d.push_back(hostarray(voxels, rng, 0.0f, 0.0f));
    for (auto _ : state) {
        if (Reference)
            refrelaxsweep(kPlatformChangeSum, in[0].get(), in[1].get(), in[2].get(), in[3].get(),
                          in[4].get(), in[5].get(), in[6].get(), in[7].get(), in[8].get(),
                          in[9].get(), in[10].get(), in[11].get(), 1, 0.5, d[0].get(),
                          d[1].get(), d[2].get(), 1.9, n, n, n);
        else
            relaxsweep(in[0].get(), in[1].get(), in[2].get(), in[3].get(), in[4].get(),
                       in[5].get(), in[6].get(), in[7].get(), in[8].get(), in[9].get(),
                       in[10].get(), in[11].get(), 1, 0.5, d[0].get(), d[1].get(), d[2].get(),
                       1.9, n, n, n);
        benchmark::DoNotOptimize(d[0][0]);
    }
    nsper(state, "ns/voxel-sweep", static_cast<double>(voxels));
}

BENCHMARK(relax<false>)->Name("relaxsweep")->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(relax<true>)->Name("relaxsweep/reference")->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
