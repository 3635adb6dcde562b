// The rigid step: the normal equations of a Gauss-Newton step for a small
// rotation and shift of the warped moving volume.

#include <cmath>

#include "derivatives.h"
#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "warp.h"

namespace level {

using namespace detail;

// Sums over voxels and channels the 6 by 6 matrix H and the vector b of the step. Each channel is
// warped by warpall, then blocks of slices run in parallel, each adding to sums of its own from
// the gradient, residual and mask of the warped volume. Those sums are added in block order at the
// end, so the rounding does not depend on which thread ran which block. H and b are written only
// then: a false return leaves them untouched.
bool rigidlevel(const float *B, const float *A, const float *u, const float *v, const float *w,
                Grid g, const WarpSpec &spec, float inveps, const double unit[3],
                const double centre[3], int threads, double H[36], double b[6], Lanes lanes)
{
    const Path path = pathfor(lanes);
    if (threads < 1) threads = 1;
    const Index n1 = g.n1, n2 = g.n2, n3 = g.n3, plane = n1 * n2, voxels = plane * n3;
    Buffer<float> W(voxels), It(voxels), M(voxels), Lstore(voxels);
    if (!W || !It || !M || !Lstore) return false;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    const int workers = threads < blocks ? threads : blocks;
    // Per block 36 sums for H, then 6 for b, zeroed once before the channel loop so that the
    // channels add up.
    Buffer<double> parts(Index(blocks) * 42);
    Buffer<float> cols(Index(workers) * 3 * n1);
    if (!parts || !cols) return false;
    for (Index q = 0; q < Index(blocks) * 42; ++q) parts[q] = 0;
    const float s1 = static_cast<float>(unit[0]), s2 = static_cast<float>(unit[1]),
                s3 = static_cast<float>(unit[2]);
    for (int ch = 0; ch < spec.channels; ++ch) {
        if (!warpall(B + ch * voxels, A + ch * voxels, u, v, w, g, spec, threads, path,
                     Warped{W.get(), It.get(), M.get()}, Lstore.get()))
            return false;
        parallelfor(workers, blocks, [&](int blk, int worker) {
            double *h = parts.get() + Index(blk) * 42, *r = h + 36;
            float *g1 = cols.get() + Index(worker) * 3 * n1, *g2 = g1 + n1, *g3 = g2 + n1;
            const Block blkof = blockof(g, nb, blk);
            for (Index k = blkof.s0; k < blkof.s1; ++k) {
                const float *Wk = W.get() + k * plane;
                const float y3 = static_cast<float>((double(k + 1) - centre[2]) * unit[2]);
                for (Index j = 0; j < n2; ++j) {
                    derivcolumn(Wk + j * n1, n1, g1);
                    derivline(Wk, n1, n2, j, g2, n1);
                    // Taken over all n3 slices, not the block's own, so the cut into blocks does
                    // not alter the derivatives.
                    derivline(W.get() + j * n1, plane, n3, k, g3, n1);
                    const float y2 = static_cast<float>((double(j + 1) - centre[1]) * unit[1]);
                    const Index c0 = k * plane + j * n1;
                    for (Index i = 0; i < n1; ++i) {
                        const float e = It[c0 + i], rr = e * inveps;
                        // The mask times a robust weight that falls as the residual grows: 1 at e
                        // = 0, about 0.71 at e * inveps = 1.
                        const float psi = M[c0 + i] * (1.0f / std::sqrt(1.0f + rr * rr));
                        if (psi == 0) continue;
                        const float y1 = static_cast<float>((double(i + 1) - centre[0]) * unit[0]);
                        const float d1 = g1[i] / s1, d2 = g2[i] / s2, d3 = g3[i] / s3;
                        // The first three are the cross product of the position from the centre
                        // and the gradient (rotation), the last three the gradient itself (shift),
                        // both in the units of unit.
                        const float G[6] = {y2 * d3 - y3 * d2, y3 * d1 - y1 * d3, y1 * d2 - y2 * d1,
                                            d1, d2, d3};
                        for (int a = 0; a < 6; ++a) {
                            const double pa = double(G[a] * psi);
                            for (int c = 0; c < 6; ++c) h[c * 6 + a] += pa * double(G[c]);
                            r[a] -= pa * double(e);
                        }
                    }
                }
            }
        });
    }
    for (int q = 0; q < 36; ++q) H[q] = 0;
    for (int q = 0; q < 6; ++q) b[q] = 0;
    for (int blk = 0; blk < blocks; ++blk) {
        const double *h = parts.get() + Index(blk) * 42;
        for (int q = 0; q < 36; ++q) H[q] += h[q];
        for (int q = 0; q < 6; ++q) b[q] += h[36 + q];
    }
    return true;
}

}  // namespace level
