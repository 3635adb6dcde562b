// The motion tensor: the derivatives of the warped volume, their products
// with the robust weight and the residual, integrated over a Gaussian.

#include <cmath>

#include "derivatives.h"
#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "smoothing.h"
#include "warp.h"

namespace level {

using namespace detail;

namespace {

// Scratch for one block of the tensor.
struct TensorScratch {
    Buffer<float> Ix, Iy, Iz;
    PlaneScratch plane;
    bool make(Grid g, Index nb, const Smoother &s)
    {
        const Index n = Index(g.n1) * g.n2 * nb;
        return Ix.allocate(n) && Iy.allocate(n) && Iz.allocate(n) && plane.make(g, s);
    }
};

// The block's products (added to J's when add: a further channel), and
// then, when smooth (the last channel), their integration within the slices.
LEVEL_INLINE void tensorblockw(const Warped &in, Grid g, const TensorSpec &t, const Smoother &sm,
                               Index s0, Index s1, TensorScratch &ts, float *const J[9], bool add,
                               bool smooth)
{
    const Index n1 = g.n1, n2 = g.n2, n3 = g.n3, plane = n1 * n2, ns = s1 - s0;
    float *Ix = ts.Ix.get(), *Iy = ts.Iy.get(), *Iz = ts.Iz.get();
    for (Index k = s0; k < s1; ++k) {
        const Index here = (k - s0) * plane;
        const float *W = in.W + k * plane;
        derivline(in.W, plane, n3, k, Iz + here, plane);
        for (Index j = 0; j < n2; ++j) {
            derivcolumn(W + j * n1, n1, Ix + here + j * n1);
            derivline(W, n1, n2, j, Iy + here + j * n1, n1);
        }
    }
    const float *It = in.It + s0 * plane, *M = in.M + s0 * plane;
    const Index count = ns * plane;
    // The robust weight and the scaled residual of a voxel.
    const auto weight = [&](Index x) {
        if (!t.robust) return M[x];
        const float r = It[x] * t.inveps;
        return M[x] * (1.0f / std::sqrt(1.0f + r * r));
    };
    float *S[9];
    for (int q = 0; q < 9; ++q) S[q] = J[q] + s0 * plane;
    if (!add) {
        for (Index x = 0; x < count; ++x) {
            const float psi = weight(x), ib = It[x] * t.gain;
            const float px = psi * Ix[x], py = psi * Iy[x], pz = psi * Iz[x];
            S[0][x] = px * Ix[x];
            S[1][x] = px * Iy[x];
            S[2][x] = px * Iz[x];
            S[3][x] = px * ib;
            S[4][x] = py * Iy[x];
            S[5][x] = py * Iz[x];
            S[6][x] = py * ib;
            S[7][x] = pz * Iz[x];
            S[8][x] = pz * ib;
        }
    } else {
        for (Index x = 0; x < count; ++x) {
            const float psi = weight(x), ib = It[x] * t.gain;
            const float px = psi * Ix[x], py = psi * Iy[x], pz = psi * Iz[x];
            S[0][x] += px * Ix[x];
            S[1][x] += px * Iy[x];
            S[2][x] += px * Iz[x];
            S[3][x] += px * ib;
            S[4][x] += py * Iy[x];
            S[5][x] += py * Iz[x];
            S[6][x] += py * ib;
            S[7][x] += pz * Iz[x];
            S[8][x] += pz * ib;
        }
    }
    if (smooth)
        for (int q = 0; q < 9; ++q) smoothplane(S[q], ns, g, sm, ts.plane);
}

void tensorblock4(const Warped &in, Grid g, const TensorSpec &t, const Smoother &sm, Index s0,
                  Index s1, TensorScratch &ts, float *const J[9], bool add, bool smooth)
{
    tensorblockw(in, g, t, sm, s0, s1, ts, J, add, smooth);
}

__attribute__((target("avx2"))) void tensorblock8(const Warped &in, Grid g, const TensorSpec &t,
                                                  const Smoother &sm, Index s0, Index s1,
                                                  TensorScratch &ts, float *const J[9],
                                                  bool add, bool smooth)
{
    tensorblockw(in, g, t, sm, s0, s1, ts, J, add, smooth);
}

}  // namespace

bool tensorlevel(const float *B, const float *A, const float *u, const float *v,
                 const float *w, Grid g, const WarpSpec &spec, const TensorSpec &tensor,
                 int threads, float *const J[9], double *res, Lanes lanes)
{
    const bool wide = widelanes(lanes);
    if (threads < 1) threads = 1;
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    const int channels = spec.channels;
    // The warp's linear samples go where the last tensor field will be while
    // it is free (the first channel), else to a field of their own.
    Buffer<float> W(voxels), It(voxels), M(voxels), L(channels > 1 ? voxels : 0);
    if (!W || !It || !M || (channels > 1 && !L)) return false;
    const double rho[3] = {tensor.rho, tensor.rho, tensor.rho};
    Smoother sm;
    if (!makesmoother(sm, g, rho, wide)) return false;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    const int workers = threads < blocks ? threads : blocks;
    const PerWorker<TensorScratch> ts(workers, g, Index(nb), sm);
    if (!ts.ok()) return false;
    const Warped in{W.get(), It.get(), M.get()};
    double total = 0;
    for (int c = 0; c < channels; ++c) {
        double one;
        if (!warpall(B + c * voxels, A + c * voxels, u, v, w, g, spec, threads, wide, in,
                     c == 0 ? J[8] : L.get()) ||
            !residual(It.get(), M.get(), g, threads, &one))
            return false;
        total += one;
        const bool add = c > 0, smooth = c == channels - 1;
        parallelfor(workers, blocks, [&](int b, int worker) {
            const Block k = blockof(g, nb, b);
            if (wide)
                tensorblock8(in, g, tensor, sm, k.s0, k.s1, ts[worker], J, add, smooth);
            else
                tensorblock4(in, g, tensor, sm, k.s0, k.s1, ts[worker], J, add, smooth);
        });
    }
    *res = total / channels;
    return smoothslices(J, 9, g, sm, threads);
}

}  // namespace level
