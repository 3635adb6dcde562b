// flowlevel's measure of alignment as its kernel was before its lanes (one
// voxel at a time: the points, then each pass's gradients, square roots and
// quotients and their sums), for bench/align_bench.cpp to measure the lanes
// against in the same run; the same code, built as the library builds it.

#include <cmath>
#include <cstdint>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "samplevolume.h"
#include "warp.h"

namespace alignbench {

using namespace level;
using namespace level::detail;

namespace {

// The half central differences of V at the voxel (i, j, k) of x, in double:
// 0 at the ends of an axis and along an axis of fewer than 3 voxels.
inline void gradientat(const float *V, Grid g, Index i, Index j, Index k, Index x, double d[3])
{
    const Index s1 = 1, s2 = g.n1, s3 = Index(g.n1) * g.n2;
    d[0] = i > 0 && i < g.n1 - 1 ? 0.5 * (double(V[x + s1]) - double(V[x - s1])) : 0.0;
    d[1] = j > 0 && j < g.n2 - 1 ? 0.5 * (double(V[x + s2]) - double(V[x - s2])) : 0.0;
    d[2] = k > 0 && k < g.n3 - 1 ? 0.5 * (double(V[x + s3]) - double(V[x - s3])) : 0.0;
}

struct PointScratch {
    Buffer<float> R, C, S;
    bool make(Index plane) { return R.allocate(plane) && C.allocate(plane) && S.allocate(plane); }
};

// Keeps x within [1, n] (a NaN stays one: samplevolume gives 0 there).
inline float within(float x, float n) { return x < 1.0f ? 1.0f : (x > n ? n : x); }

// Slice k of W: B sampled trilinearly at the points of the grid (or their
// map by the global motion) plus f*(u, v, w), as the warp takes them, each
// coordinate kept within the volume.
void clampedslice(const float *B, const float *u, const float *v, const float *w, Grid g,
                  const WarpSpec &p, Index k, PointScratch &ps, float *W)
{
    const Index n1 = g.n1, n2 = g.n2, at = k * n1 * n2;
    const float fr = static_cast<float>(g.n1), fc = static_cast<float>(g.n2),
                fs = static_cast<float>(g.n3), f = p.f;
    float *R = ps.R.get(), *C = ps.C.get(), *S = ps.S.get();
    for (Index j = 0; j < n2; ++j)
        for (Index i = 0; i < n1; ++i) {
            const Index q = j * n1 + i;
            float r, c, s;
            basepoint(p, i, j, k, r, c, s);
            R[q] = within(r + u[at + q] * f, fr);
            C[q] = within(c + v[at + q] * f, fc);
            S[q] = within(s + w[at + q] * f, fs);
        }
    samplevolume(B, g.n1, g.n2, g.n3, C, R, S, W + at, g.n1, g.n2, 1);
}

inline double squared(const double d[3]) { return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]; }

// Over each block of slices (in voxel order) and then the blocks in order:
// the sums of body(x, i, j, k, sums) for the voxels the mask counts (every
// voxel without one), with the count in sums[n - 1].
template <int N, class F>
bool blocksums(Grid g, const float *mask, int threads, double out[N], F body)
{
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    Buffer<double> part(N * Index(blocks));
    if (!part) return false;
    parallelfor(threads, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        double s[N] = {};
        for (Index z = k.s0; z < k.s1; ++z)
            for (Index j = 0; j < g.n2; ++j)
                for (Index i = 0; i < g.n1; ++i) {
                    const Index x = (z * g.n2 + j) * g.n1 + i;
                    if (mask && mask[x] == 0) continue;
                    body(x, i, j, z, s);
                    s[N - 1] += 1;
                }
        for (int q = 0; q < N; ++q) part[N * b + q] = s[q];
    });
    for (int q = 0; q < N; ++q) out[q] = 0;
    for (int b = 0; b < blocks; ++b)
        for (int q = 0; q < N; ++q) out[q] += part[N * b + q];
    return true;
}

}  // namespace

bool alignplain(const float *B, const float *A, const float *u, const float *v, const float *w,
                Grid g, const WarpSpec &spec, double edge, int threads, double *measure,
                double scales[2])
{
    if (threads < 1) threads = 1;
    const Index size = Index(g.n1) * g.n2 * g.n3;
    const float *mask = spec.mask;
    // B at the points of the field and the global motion, each coordinate
    // kept within the volume (B continued by its border values), so that
    // every field is measured on the same voxels.
    Buffer<float> W(size);
    const PerWorker<PointScratch> ps(threads < g.n3 ? threads : g.n3, Index(g.n1) * g.n2);
    if (!W || !ps.ok()) return false;
    parallelfor(threads < g.n3 ? threads : g.n3, g.n3, [&](int k, int worker) {
        clampedslice(B, u, v, w, g, spec, k, ps[worker], W.get());
    });
    // The edge scales, each volume's own: A's, and the warped volume's (a
    // scale taken from B unwarped counts the blur of the interpolation at
    // fractional points against every field: the true field of a texture of
    // 6 to 16 voxels in a second contrast then measured below no motion).
    double lengths[3];
    if (!blocksums<3>(g, mask, threads, lengths, [&](Index x, Index i, Index j, Index k, double *s) {
            double d[3];
            gradientat(A, g, i, j, k, x, d);
            s[0] += std::sqrt(squared(d));
            gradientat(W.get(), g, i, j, k, x, d);
            s[1] += std::sqrt(squared(d));
        }))
        return false;
    const double eA = edge * (lengths[2] > 0 ? lengths[0] / lengths[2] : 0.0);
    const double eW = edge * (lengths[2] > 0 ? lengths[1] / lengths[2] : 0.0);
    if (scales) {
        scales[0] = eA;
        scales[1] = eW;
    }
    const double eA2 = eA * eA, eW2 = eW * eW;
    const float *Wp = W.get();
    double sums[2];
    if (!blocksums<2>(g, mask, threads, sums, [&](Index x, Index i, Index j, Index k, double *s) {
            double a[3], b[3];
            gradientat(A, g, i, j, k, x, a);
            gradientat(Wp, g, i, j, k, x, b);
            const double dot = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
            const double den = (squared(a) + eA2) * (squared(b) + eW2);
            if (den > 0) s[0] += dot * dot / den;
        }))
        return false;
    *measure = sums[0] / sums[1];
    return true;
}

}  // namespace alignbench
