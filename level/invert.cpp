// The inverse of a displacement field by fixed-point iteration, and a volume
// resampled through an affine map of subscripts (invertlevel, resamplelevel).

#include <cmath>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "samplevolume.h"
#include "warp.h"  // basepoint

namespace level {

using namespace detail;

namespace {

// Per-thread scratch: the points of one slice and one component sampled there.
struct SliceScratch {
    Buffer<float> R, C, S, D;
    bool make(Index plane)
    {
        return R.allocate(plane) && C.allocate(plane) && S.allocate(plane) && D.allocate(plane);
    }
};

// x kept within [1, hi] (a NaN stays NaN, which the sampler takes as outside).
LEVEL_INLINE float clampto(float x, float hi)
{
    x = x < 1.0f ? 1.0f : x;
    return x > hi ? hi : x;
}

}  // namespace

bool invertlevel(const float *u, const float *v, const float *w, Grid g, int iterations,
                 double tolerance, int threads, float *U, float *V, float *W, double report[2])
{
    const Index n1 = g.n1, n2 = g.n2, plane = n1 * n2, n = plane * g.n3;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    // Scratch for as many workers as there are blocks to share, at most.
    const int workers = threads < blocks ? threads : blocks;
    PerWorker<SliceScratch> scratch(workers, plane);
    Buffer<float> change(blocks);
    if (!scratch.ok() || !change) return false;
    for (Index i = 0; i < n; ++i) U[i] = V[i] = W[i] = 0.0f;
    const float h1 = static_cast<float>(g.n1), h2 = static_cast<float>(g.n2),
                h3 = static_cast<float>(g.n3);
    const float *d[3] = {u, v, w};
    float *e[3] = {U, V, W};
    report[0] = 0;
    report[1] = 0;
    for (int it = 1; it <= iterations; ++it) {
        parallelfor(workers, blocks, [&](int b, int t) {
            SliceScratch &s = scratch[t];
            const Block k = blockof(g, nb, b);
            float most = 0.0f;
            for (Index z = k.s0; z < k.s1; ++z) {
                const Index at = z * plane;
                const float sz = static_cast<float>(z + 1);
                for (Index j = 0; j < n2; ++j) {
                    const float c = static_cast<float>(j + 1);
                    for (Index i = 0; i < n1; ++i) {
                        const Index q = j * n1 + i;
                        s.R[q] = clampto(static_cast<float>(i + 1) + U[at + q], h1);
                        s.C[q] = clampto(c + V[at + q], h2);
                        s.S[q] = clampto(sz + W[at + q], h3);
                    }
                }
                // Every component at the points of the last iterate, each
                // written once all three points are taken.
                for (int a = 0; a < 3; ++a) {
                    samplevolume(d[a], g.n1, g.n2, g.n3, s.C.get(), s.R.get(), s.S.get(),
                                 s.D.get(), g.n1, g.n2, 1);
                    float *ea = e[a] + at;
                    for (Index q = 0; q < plane; ++q) {
                        const float next = 0.0f - s.D[q];
                        const float step = std::fabs(next - ea[q]);
                        // A NaN change (an iterate that overflowed) is kept:
                        // it never reads as settled.
                        most = step > most || step != step ? step : most;
                        ea[q] = next;
                    }
                }
            }
            change[b] = most;
        });
        float most = 0.0f;
        for (int b = 0; b < blocks; ++b)
            most = change[b] > most || change[b] != change[b] ? change[b] : most;
        report[0] = it;
        report[1] = most;
        if (most <= tolerance) break;
    }
    return true;
}

bool resamplelevel(const float *V, Grid g, bool affine, const double T[12], Grid to, int threads,
                   float *out)
{
    const Index plane = Index(to.n1) * to.n2;
    const int nb = blockslices(to), blocks = blockcount(to, nb);
    const int workers = threads < blocks ? threads : blocks;
    PerWorker<SliceScratch> scratch(workers, plane);
    if (!scratch.ok()) return false;
    WarpSpec spec{};
    spec.f = 0.0f;
    spec.affine = affine;
    for (int q = 0; q < 12; ++q) spec.T[q] = affine ? T[q] : 0.0;
    parallelfor(workers, blocks, [&](int b, int t) {
        SliceScratch &s = scratch[t];
        const Block k = blockof(to, nb, b);
        for (Index z = k.s0; z < k.s1; ++z) {
            for (Index j = 0; j < to.n2; ++j)
                for (Index i = 0; i < to.n1; ++i) {
                    const Index q = j * to.n1 + i;
                    basepoint(spec, i, j, z, s.R[q], s.C[q], s.S[q]);
                }
            samplevolume(V, g.n1, g.n2, g.n3, s.C.get(), s.R.get(), s.S.get(), out + z * plane,
                         to.n1, to.n2, 1);
        }
    });
    return true;
}

}  // namespace level
