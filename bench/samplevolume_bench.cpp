// samplevolume against the plain reference, in one run: ns per sample point
// (random points, about 70% inside), arrays allocated as a host does.

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "reference.h"
#include "samplevolume.h"

namespace {

template <bool Reference>
void sample(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const size_t voxels = static_cast<size_t>(n) * n * n;
    const int points = 1 << 20;
    std::mt19937 rng(2);
    const Buffer v = hostarray(voxels, rng, 0.0f, 1.0f);
    const float edge = static_cast<float>(n) + 1.0f;
    Buffer x = hostarray(points, rng, 0.5f, edge), y = hostarray(points, rng, 0.5f, edge),
           z = hostarray(points, rng, 0.5f, edge), out = hostarray(points, rng, 0.0f, 0.0f);
    for (auto _ : state) {
        if (Reference)
            refsamplevolume(v.get(), n, n, n, x.get(), y.get(), z.get(), out.get(), points, 1, 1);
        else
            samplevolume(v.get(), n, n, n, x.get(), y.get(), z.get(), out.get(), points, 1, 1);
        benchmark::DoNotOptimize(out[0]);
    }
    nsper(state, "ns/point", points);
}

BENCHMARK(sample<false>)->Name("samplevolume")->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(sample<true>)->Name("samplevolume/reference")->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
