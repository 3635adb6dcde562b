#pragma once

// The warp of the moving volume by the field, for the kernels that take it
// further (internal to the levelwork library).

#include "levelcommon.h"
#include "levelwork.h"

namespace level {
namespace detail {

// The warp's outputs: the warped volume, its residual and the inside mask.
struct Warped {
    float *W, *It, *M;
};

// The point of grid subscript (i, j, k), 0-based, before the field.
LEVEL_INLINE void basepoint(const WarpSpec &p, Index i, Index j, Index k, float &r, float &c, float &s)
{
    if (!p.affine) {
        r = static_cast<float>(i + 1);
        c = static_cast<float>(j + 1);
        s = static_cast<float>(k + 1);
        return;
    }
    const double x = double(i + 1), y = double(j + 1), z = double(k + 1);
    const double *T = p.T;  // column-major 3x4
    r = static_cast<float>(T[0] * x + T[3] * y + (T[6] * z + T[9]));
    c = static_cast<float>(T[1] * x + T[4] * y + (T[7] * z + T[10]));
    s = static_cast<float>(T[2] * x + T[5] * y + (T[8] * z + T[11]));
}

// The points of slice k: the grid's subscripts (or their map by T) plus
// f*(u, v, w).
LEVEL_INLINE void slicepoints(const float *u, const float *v, const float *w, Grid g,
                              const WarpSpec &p, Index k, float *R, float *C, float *S)
{
    const Index n1 = g.n1, n2 = g.n2, at = k * n1 * n2;
    const float *uk = u + at, *vk = v + at, *wk = w + at, f = p.f;
    for (Index j = 0; j < n2; ++j) {
        const Index c0 = j * n1;
        if (!p.affine) {
            const float c = static_cast<float>(j + 1), s = static_cast<float>(k + 1);
            for (Index i = 0; i < n1; ++i) {
                R[c0 + i] = static_cast<float>(i + 1) + uk[c0 + i] * f;
                C[c0 + i] = c + vk[c0 + i] * f;
                S[c0 + i] = s + wk[c0 + i] * f;
            }
        } else {
            for (Index i = 0; i < n1; ++i) {
                float r, c, s;
                basepoint(p, i, j, k, r, c, s);
                R[c0 + i] = r + uk[c0 + i] * f;
                C[c0 + i] = c + vk[c0 + i] * f;
                S[c0 + i] = s + wk[c0 + i] * f;
            }
        }
    }
}

// The mean of |It| over the points inside, from sums over the blocks of
// slices added in order.
bool residual(const float *It, const float *M, Grid g, int threads, double *res);

// The warp of B by the field: out.W, out.It and out.M as warplevel gives them
// (It matched first when spec.local), its loops on the given path. store, when given, holds the linear samples (a whole field's room).
bool warpall(const float *B, const float *A, const float *u, const float *v, const float *w,
             Grid g, const WarpSpec &spec, int threads, Path path, Warped out,
             float *store = nullptr);

}  // namespace detail
}  // namespace level
