// Kernel speed against the plain reference, in one run:
//   relaxsweep: ns per voxel-sweep (one sweep per iteration, cap 1)
//   samplevolume: ns per sample point (random points, about 70% inside)
// Arrays are allocated as a host does: each on its own, page-aligned.

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "reference.h"
#include "relaxsweep.h"
#include "samplevolume.h"

namespace {

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of
// unique_ptr<float[]> would call delete[] on it.
struct Free {
    void operator()(float *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<float[], Free>;

Buffer hostarray(size_t n, std::mt19937 &rng, float lo, float hi)
{
    // Rounded up to whole pages, since aligned_alloc takes a size that is a multiple of the
    // alignment: 10 floats are 40 bytes and become 4096, while 32^3 floats are 131072 bytes,
    // already 32 pages.
    const size_t bytes = (n * sizeof(float) + 4095) / 4096 * 4096;
    Buffer b(static_cast<float *>(std::aligned_alloc(4096, bytes)));
    std::uniform_real_distribution<float> d(lo, hi);
    // Writing every element also touches the pages before any timing starts; with lo equal to hi
    // the array is constant, which is how the zeroed arrays are made.
    for (size_t i = 0; i < n; ++i) b[i] = d(rng);
    return b;
}

// Both instantiations seed the generator alike, so kernel and reference get identical inputs. The
// three d arrays are zeroed once, not per iteration: each sweep starts from what the previous one
// left there.
template <bool Reference>
void relax(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const size_t voxels = static_cast<size_t>(n) * n * n;
    std::mt19937 rng(1);
    std::vector<Buffer> in;
    for (int k = 0; k < 12; ++k) in.push_back(hostarray(voxels, rng, -1.0f, 1.0f));
    // Redrawn from 1 to 3, these three stay positive and no smaller in magnitude than the other
    // inputs.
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
    // kIsRate divides by the elapsed seconds and kInvert takes the reciprocal, leaving ns per
    // voxel: 100 sweeps of 32^3 voxels in 0.01 s give 0.01 / 0.0032768, about 3.05.
    state.counters["ns/voxel-sweep"] = benchmark::Counter(
        static_cast<double>(voxels) * state.iterations() * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <bool Reference>
void sample(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const size_t voxels = static_cast<size_t>(n) * n * n;
    // Fixed whatever n is, so the grid argument changes only the volume's size and the coordinate
    // range.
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
    state.counters["ns/point"] = benchmark::Counter(
        static_cast<double>(points) * state.iterations() * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// At 256 each array takes 64 MiB, so the fifteen arrays of one run need 960 MiB.
BENCHMARK(relax<false>)->Name("relaxsweep")->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(relax<true>)->Name("relaxsweep/reference")->Arg(32)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
// The volume grows from 128 KiB at 32 to 64 MiB at 256.
BENCHMARK(sample<false>)->Name("samplevolume")->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(sample<true>)->Name("samplevolume/reference")->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
