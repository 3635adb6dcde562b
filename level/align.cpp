// The measure of alignment: normalised gradient fields of the fixed volume
// and of the moving one warped by the field, as warplevel warps it.

#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "samplevolume.h"
#include "warp.h"

namespace level {

using namespace detail;

namespace {

// The half central differences of V at the voxel (i, j, k) of x, in double,
// each times its axis's weight: hw holds half of each weight, so that one
// product makes the component (0.5 and the weight are exact factors of it:
// the same bits as the half difference times the weight, and for a weight
// of 1 as the half difference). 0 at the ends of an axis and along an axis
// of fewer than 3 voxels.
LEVEL_INLINE void gradientat(const float *V, Grid g, Index i, Index j, Index k, Index x,
                             const double hw[3], double d[3])
{
    const Index s1 = 1, s2 = g.n1, s3 = Index(g.n1) * g.n2;
    d[0] = i > 0 && i < g.n1 - 1 ? hw[0] * (double(V[x + s1]) - double(V[x - s1])) : 0.0;
    d[1] = j > 0 && j < g.n2 - 1 ? hw[1] * (double(V[x + s2]) - double(V[x - s2])) : 0.0;
    d[2] = k > 0 && k < g.n3 - 1 ? hw[2] * (double(V[x + s3]) - double(V[x - s3])) : 0.0;
}

struct PointScratch {
    Buffer<float> R, C, S;
    bool make(Index plane) { return R.allocate(plane) && C.allocate(plane) && S.allocate(plane); }
};

// One row's per-voxel values (alignlanes.inc).
struct RowScratch {
    Buffer<double> a, b;
    bool make(Index n1) { return a.allocate(n1) && b.allocate(n1); }
};

// Keeps x within [1, n] (a NaN stays one: samplevolume gives 0 there).
LEVEL_INLINE float within(float x, float n) { return x < 1.0f ? 1.0f : (x > n ? n : x); }

LEVEL_INLINE double squared(const double d[3]) { return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]; }

// |a| and |b| at the voxel (i, j, k) of x, one voxel at a time.
LEVEL_INLINE void lengthsat(const float *A, const float *W, Grid g, Index i, Index j, Index k,
                            Index x, const double hw[3], double *la, double *lw)
{
    double d[3];
    gradientat(A, g, i, j, k, x, hw, d);
    *la = std::sqrt(squared(d));
    gradientat(W, g, i, j, k, x, hw, d);
    *lw = std::sqrt(squared(d));
}

// The term of the voxel (i, j, k) of x, -0 where its denominator is not
// above 0.
LEVEL_INLINE double termat(const float *A, const float *W, Grid g, Index i, Index j, Index k,
                           Index x, const double hw[3], double eA2, double eW2)
{
    double a[3], b[3];
    gradientat(A, g, i, j, k, x, hw, a);
    gradientat(W, g, i, j, k, x, hw, b);
    const double dot = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
    const double den = (squared(a) + eA2) * (squared(b) + eW2);
    return den > 0 ? dot * dot / den : -0.0;
}

#define LEVEL_LANES "alignlanes.inc"
#include "lanepaths.h"

struct AlignLoops {
    decltype(&sse2::clampedpoints) points;
    decltype(&sse2::lengthsrow) lengths;
    decltype(&sse2::termsrow) terms;
};
constexpr AlignLoops kAlignLoops[2] = {
    {sse2::clampedpoints, sse2::lengthsrow, sse2::termsrow},
    {avx2::clampedpoints, avx2::lengthsrow, avx2::termsrow}};

// Adds a[i] (and b[i] when Pair) to sums[0] (and sums[1]) for the i below
// n that m counts (every one without m), one after the other, and their
// count to sums[2] (a whole number: its sum is exact in any order). Apart,
// so that the sums stay in registers through the loop.
template <bool Pair>
__attribute__((noinline)) void addrow(const double *a, const double *b, const float *m, Index n,
                                      double sums[3])
{
    double sa = sums[0], sb = sums[1];
    Index count = 0;
    if (!m) {
        for (Index i = 0; i < n; ++i) {
            sa += a[i];
            if (Pair) sb += b[i];
        }
        count = n;
    } else {
        for (Index i = 0; i < n; ++i) {
            if (m[i] == 0) continue;
            sa += a[i];
            if (Pair) sb += b[i];
            ++count;
        }
    }
    sums[0] = sa;
    sums[1] = sb;
    sums[2] += double(count);
}

// Over each block of slices (in voxel order) and then the blocks in order:
// the sums of the values row(j, k, rs) makes in rs.a (and in rs.b when
// Pair) for row j of slice k, over the voxels the mask counts (every voxel
// without one), with their count last: out = [sum a, (sum b,) count]. Each
// value is added voxel by voxel in order, as one loop over the voxels adds
// it (an added -0 changes no sum).
template <bool Pair, class Row>
bool blocksums(Grid g, const float *mask, int threads, double *out, Row row)
{
    constexpr int N = Pair ? 3 : 2;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    const int workers = threads < blocks ? threads : blocks;
    Buffer<double> part(N * Index(blocks));
    const PerWorker<RowScratch> rows(workers, Index(g.n1));
    if (!part || !rows.ok()) return false;
    parallelfor(workers, blocks, [&](int b, int worker) {
        const Block k = blockof(g, nb, b);
        RowScratch &rs = rows[worker];
        double sums[3] = {0, 0, 0};
        for (Index z = k.s0; z < k.s1; ++z)
            for (Index j = 0; j < g.n2; ++j) {
                row(j, z, rs);
                const float *m = mask ? mask + (z * g.n2 + j) * g.n1 : nullptr;
                addrow<Pair>(rs.a.get(), rs.b.get(), m, g.n1, sums);
            }
        const double sa = sums[0], sb = sums[1], count = sums[2];
        part[N * b] = sa;
        if (Pair) part[N * b + 1] = sb;
        part[N * b + N - 1] = count;
    });
    for (int q = 0; q < N; ++q) out[q] = 0;
    for (int b = 0; b < blocks; ++b)
        for (int q = 0; q < N; ++q) out[q] += part[N * b + q];
    return true;
}

}  // namespace

bool alignlevel(const float *B, const float *A, const float *u, const float *v, const float *w,
                Grid g, const WarpSpec &spec, double edge, const double axes[3], int threads,
                double *measure, double scales[2], Lanes lanes)
{
    if (threads < 1) threads = 1;
    const AlignLoops &loops = onpath(kAlignLoops, pathfor(lanes));
    const Index size = Index(g.n1) * g.n2 * g.n3;
    const float *mask = spec.mask;
    // B at the points of the field and the global motion, each coordinate
    // kept within the volume (B continued by its border values), so that
    // every field is measured on the same voxels.
    Buffer<float> W(size);
    const PerWorker<PointScratch> ps(threads < g.n3 ? threads : g.n3, Index(g.n1) * g.n2);
    if (!W || !ps.ok()) return false;
    parallelfor(threads < g.n3 ? threads : g.n3, g.n3, [&](int k, int worker) {
        PointScratch &p = ps[worker];
        loops.points(u, v, w, g, spec, k, p.R.get(), p.C.get(), p.S.get());
        samplevolume(B, g.n1, g.n2, g.n3, p.C.get(), p.R.get(), p.S.get(),
                     W.get() + Index(k) * g.n1 * g.n2, g.n1, g.n2, 1);
    });
    // The edge scales, each volume's own: A's, and the warped volume's (a
    // scale taken from B unwarped counts the blur of the interpolation at
    // fractional points against every field: the true field of a texture of
    // 6 to 16 voxels in a second contrast then measured below no motion).
    const float *Wp = W.get();
    const double halves[3] = {0.5 * axes[0], 0.5 * axes[1], 0.5 * axes[2]};
    double lengths[3];
    if (!blocksums<true>(g, mask, threads, lengths, [&](Index j, Index k, RowScratch &rs) {
            loops.lengths(A, Wp, g, j, k, halves, rs.a.get(), rs.b.get());
        }))
        return false;
    const double eA = edge * (lengths[2] > 0 ? lengths[0] / lengths[2] : 0.0);
    const double eW = edge * (lengths[2] > 0 ? lengths[1] / lengths[2] : 0.0);
    if (scales) {
        scales[0] = eA;
        scales[1] = eW;
    }
    const double eA2 = eA * eA, eW2 = eW * eW;
    double sums[2];
    if (!blocksums<false>(g, mask, threads, sums, [&](Index j, Index k, RowScratch &rs) {
            loops.terms(A, Wp, g, j, k, halves, eA2, eW2, rs.a.get());
        }))
        return false;
    *measure = sums[0] / sums[1];
    return true;
}

}  // namespace level
