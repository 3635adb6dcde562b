#pragma once

// Arrays allocated as a host hands them out: each on its own, page-aligned,
// so equally aligned arrays meet the same cache sets, as they do in a host.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

struct FreeBuffer {
    void operator()(float *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<float[], FreeBuffer>;

inline Buffer hostarray(size_t n, std::mt19937 &rng, float lo, float hi)
{
    const size_t bytes = (n * sizeof(float) + 4095) / 4096 * 4096;
    Buffer b(static_cast<float *>(std::aligned_alloc(4096, bytes ? bytes : 4096)));
    std::uniform_real_distribution<float> d(lo, hi);
    for (size_t i = 0; i < n; ++i) b[i] = d(rng);
    return b;
}

// ns per item, from the items one benchmark iteration handles.
template <class State>
void nsper(State &state, const char *name, double itemsPerIteration)
{
    state.counters[name] = benchmark::Counter(itemsPerIteration * state.iterations() * 1e-9,
                                              benchmark::Counter::kIsRate |
                                                  benchmark::Counter::kInvert);
}
