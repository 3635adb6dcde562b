#pragma once

// What the level kernels share (internal to the levelwork library): heap
// buffers, per-worker scratch, the fixed blocks of slices that sums are taken
// over, and the path of the loops a call takes.

#include <cstddef>
#include <cstdlib>
#include <new>

#include "levelwork.h"

// Always inlined: a helper called from a function built for AVX2 is then
// built for it too.
#define LEVEL_INLINE __attribute__((always_inline)) inline

namespace level {
namespace detail {

using Index = std::ptrdiff_t;

// Heap memory for temporaries, freed when it goes out of scope.
template <class T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Index n) { allocate(n); }
    ~Buffer() { std::free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    bool allocate(Index n)
    {
        std::free(p_);
        p_ = static_cast<T *>(std::malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)));
        return p_ != nullptr;
    }
    T *get() const { return p_; }
    T &operator[](Index i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

// The paths of the loops the compilers vectorise. Each such loop is written
// once, in its concern's *lanes.inc, and built once per path from it
// (lanepaths.h), as the solver's lane paths are: in namespace sse2 for the
// x86-64 baseline (4 floats a vector) and in namespace avx2 for AVX2 (8),
// each element computed by the same operations on either. A call chooses its
// path once, at its start, and takes every such loop of that path; each
// concern keeps its loops of each path in a table indexed by the path.
enum class Path { Sse2, Avx2 };

// The path a call on these lanes takes: AVX2 where the widest is asked for
// and the processor runs it. The processor is asked in levelcommon.cpp alone,
// so the library keeps one answer.
Path pathfor(Lanes lanes);

// The row of a concern's table of loops for the path.
template <class Loops>
const Loops &onpath(const Loops (&paths)[2], Path path)
{
    return paths[path == Path::Avx2 ? 1 : 0];
}

// Blocks of slices: work items of about 32 k voxels, fixed by the grid alone.
inline int blockslices(Grid g)
{
    const Index plane = Index(g.n1) * g.n2;
    Index nb = (Index(1) << 15) / (plane > 0 ? plane : 1);
    if (nb < 1) nb = 1;
    if (nb > g.n3) nb = g.n3;
    return static_cast<int>(nb);
}

inline int blockcount(Grid g, int nb) { return (g.n3 + nb - 1) / nb; }

// The slices [s0, s1) of block b of nb slices, and its voxels [x0, x1).
struct Block {
    Index s0, s1, x0, x1;
};

inline Block blockof(Grid g, int nb, int b)
{
    const Index plane = Index(g.n1) * g.n2, s0 = Index(b) * nb;
    const Index s1 = s0 + nb < g.n3 ? s0 + nb : g.n3;
    return Block{s0, s1, s0 * plane, s1 * plane};
}

// Scratch for each of n workers, made by T::make(args...); nothing is left
// when it goes out of scope. ok() is false when any part could not be had.
template <class T>
class PerWorker {
public:
    template <class... Args>
    PerWorker(int n, const Args &...args) : n_(n)
    {
        p_ = static_cast<T *>(std::calloc(n > 0 ? n : 1, sizeof(T)));
        ok_ = p_ != nullptr;
        for (int t = 0; p_ && t < n; ++t) ok_ = (new (&p_[t]) T)->make(args...) && ok_;
    }
    ~PerWorker()
    {
        for (int t = 0; p_ && t < n_; ++t) p_[t].~T();
        std::free(p_);
    }
    PerWorker(const PerWorker &) = delete;
    PerWorker &operator=(const PerWorker &) = delete;
    bool ok() const { return ok_; }
    T &operator[](int t) const { return p_[t]; }

private:
    T *p_ = nullptr;
    int n_;
    bool ok_ = false;
};

}  // namespace detail
}  // namespace level
