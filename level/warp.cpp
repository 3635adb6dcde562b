// The warp: the moving volume sampled at the points the field gives, the
// correction of linear interpolation from its second differences (their
// passes over a slice in warplanes.inc), the residual and warplevel.

#include "warp.h"

#include <cmath>
#include <cstdint>

#include "derivatives.h"  // half
#include "levelcommon.h"
#include "levelwork.h"
#include "matching.h"
#include "parallel.h"
#include "samplevolume.h"

namespace level {

using namespace detail;

namespace {

// Per-thread scratch of the warp: the points of one slice, and one column's
// second differences.
struct WarpScratch {
    Buffer<float> R, C, S, D;
    bool make(Index n1, Index plane)
    {
        return R.allocate(plane) && C.allocate(plane) && S.allocate(plane) && D.allocate(n1);
    }
};

// floorf, without a call: through a conversion below 2^23 in magnitude,
// where a float may have a fraction; above, x is whole (or not a number).
LEVEL_INLINE float floorof(float x)
{
    const bool small = std::fabs(x) < 8388608.0f;
    const float y = small ? x : 0.0f;
    float t = static_cast<float>(static_cast<int32_t>(y));
    t = t > y ? t - 1.0f : t;
    return small ? t : x;
}

// Linear interpolation at a fraction t overshoots by t (1 - t) / 2 times the
// second derivative: the weight t (1 - t) of the fraction of x.
LEVEL_INLINE float overshoot(float x)
{
    const float t = x - floorof(x);
    return t * (1 - t);
}

// The passes of each path (lanepaths.h), by Path.
#define LEVEL_LANES "warplanes.inc"
#include "lanepaths.h"

struct WarpPasses {
    decltype(&sse2::sampleslice) sample;
    decltype(&sse2::correctslice) correct;
};
constexpr WarpPasses kWarpPasses[2] = {{sse2::sampleslice, sse2::correctslice},
                                       {avx2::sampleslice, avx2::correctslice}};

}  // namespace

namespace detail {

bool residual(const float *It, const float *M, Grid g, int threads, double *res)
{
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    Buffer<double> part(2 * Index(blocks));
    if (!part) return false;
    parallelfor(threads, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        double s = 0, c = 0;
        for (Index x = k.x0; x < k.x1; ++x) {
            s += std::fabs(double(It[x]));
            c += M[x];
        }
        part[2 * b] = s;
        part[2 * b + 1] = c;
    });
    double total = 0, inside = 0;
    for (int b = 0; b < blocks; ++b) {
        total += part[2 * b];
        inside += part[2 * b + 1];
    }
    *res = total / inside;
    return true;
}

bool warpall(const float *B, const float *A, const float *u, const float *v, const float *w,
             Grid g, const WarpSpec &spec, int threads, Path path, Warped out,
             float *store)
{
    const WarpPasses &passes = onpath(kWarpPasses, path);
    const Index plane = Index(g.n1) * g.n2, voxels = plane * g.n3;
    const int workers = threads < g.n3 ? threads : g.n3;
    // The linear samples of the whole volume first: the correction of a slice
    // reads those of its neighbours.
    Buffer<float> room(store ? 0 : voxels);
    float *L = store ? store : room.get();
    const PerWorker<WarpScratch> ws(workers, Index(g.n1), plane);
    if (!L || !ws.ok()) return false;
    parallelfor(workers, g.n3, [&](int k, int worker) {
        passes.sample(B, A, u, v, w, g, spec, k, ws[worker], L, out.M);
    });
    parallelfor(workers, g.n3, [&](int k, int worker) {
        passes.correct(A, u, v, w, g, spec, k, ws[worker], L, out.M, out.W, out.It);
    });
    if (spec.mask)
        parallelfor(workers, g.n3, [&](int k, int) {
            for (Index x = Index(k) * plane; x < Index(k + 1) * plane; ++x)
                if (spec.mask[x] == 0) out.M[x] = out.It[x] = 0;
        });
    if (spec.bins > 0) {
        // A mapped onto the warped intensities first, and then (local) matched
        // to them locally, or compared with them.
        Buffer<float> G(voxels);
        if (!G || !mapglobal(A, out.W, out.M, g, spec, threads, G.get())) return false;
        // Where a point left the volume, W is the fixed volume as mapped, so
        // that W's derivatives there are in its own units.
        parallelfor(workers, g.n3, [&](int k, int) {
            for (Index x = Index(k) * plane; x < Index(k + 1) * plane; ++x) {
                if (out.M[x] == 0 && (!spec.mask || spec.mask[x] != 0)) out.W[x] = G[x];
                if (!spec.local) out.It[x] = (out.W[x] - G[x]) * out.M[x];
            }
        });
        return !spec.local || matchlevel(G.get(), out.W, out.M, out.It, g, spec, threads, path);
    }
    if (spec.local && !matchlevel(A, out.W, out.M, out.It, g, spec, threads, path)) return false;
    return true;
}

}  // namespace detail

bool warplevel(const float *B, const float *A, const float *u, const float *v, const float *w,
               Grid g, const WarpSpec &spec, int threads, float *W, float *It, float *M,
               double *res, Lanes lanes)
{
    const Path path = pathfor(lanes);
    if (threads < 1) threads = 1;
    const Index size = Index(g.n1) * g.n2 * g.n3;
    // Without outputs, one channel's temporaries serve every channel.
    const Index stride = W ? size : 0;
    Buffer<float> w1(W ? 0 : size), w2(W ? 0 : size), w3(W ? 0 : size);
    if (!W) {
        if (!w1 || !w2 || !w3) return false;
        W = w1.get();
        It = w2.get();
        M = w3.get();
    }
    double total = 0;
    for (int c = 0; c < spec.channels; ++c) {
        double one;
        if (!warpall(B + c * size, A + c * size, u, v, w, g, spec, threads, path,
                     Warped{W + c * stride, It + c * stride, M + c * stride}) ||
            !residual(It + c * stride, M + c * stride, g, threads, &one))
            return false;
        total += one;
    }
    *res = total / spec.channels;
    return true;
}

}  // namespace level
