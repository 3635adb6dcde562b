// The motion tensor: the derivatives of the warped volume, their products
// with the robust weight and the residual (over a block of slices in
// tensorlanes.inc), integrated over a Gaussian.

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

// The block's products of each path (lanepaths.h), by Path.
#define LEVEL_LANES "tensorlanes.inc"
#include "lanepaths.h"

using TensorBlock = decltype(&sse2::tensorblock);
constexpr TensorBlock kTensorBlocks[2] = {sse2::tensorblock, avx2::tensorblock};

}  // namespace

bool tensorlevel(const float *B, const float *A, const float *u, const float *v,
                 const float *w, Grid g, const WarpSpec &spec, const TensorSpec &tensor,
                 int threads, float *const J[9], double *res, Lanes lanes)
{
    const Path path = pathfor(lanes);
    const TensorBlock tensorblock = onpath(kTensorBlocks, path);
    if (threads < 1) threads = 1;
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    const int channels = spec.channels;
    // The warp's linear samples go where the last tensor field will be while
    // it is free (the first channel), else to a field of their own.
    Buffer<float> W(voxels), It(voxels), M(voxels), L(channels > 1 ? voxels : 0);
    if (!W || !It || !M || (channels > 1 && !L)) return false;
    const double rho[3] = {tensor.rho, tensor.rho, tensor.rho};
    Smoother sm;
    if (!makesmoother(sm, g, rho, path)) return false;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    const int workers = threads < blocks ? threads : blocks;
    const PerWorker<TensorScratch> ts(workers, g, Index(nb), sm);
    if (!ts.ok()) return false;
    const Warped in{W.get(), It.get(), M.get()};
    double total = 0;
    for (int c = 0; c < channels; ++c) {
        double one;
        if (!warpall(B + c * voxels, A + c * voxels, u, v, w, g, spec, threads, path, in,
                     c == 0 ? J[8] : L.get()) ||
            !residual(It.get(), M.get(), g, threads, &one))
            return false;
        total += one;
        const bool add = c > 0, smooth = c == channels - 1;
        parallelfor(workers, blocks, [&](int b, int worker) {
            const Block k = blockof(g, nb, b);
            tensorblock(in, g, tensor, sm, k.s0, k.s1, ts[worker], J, add, smooth);
        });
    }
    *res = total / channels;
    return smoothslices(J, 9, g, sm, threads);
}

}  // namespace level
