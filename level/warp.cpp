// The warp: the moving volume sampled at the points the field gives, the
// correction of linear interpolation from its second differences, the
// residual and warplevel.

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

// The points of slice k: the grid's subscripts (or their map by T) plus
// f*(u, v, w).
LEVEL_INLINE void slicepoints(const float *u, const float *v, const float *w, Grid g, const WarpSpec &p,
                 Index k, float *R, float *C, float *S)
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

// The first pass, slice k: the linear samples L of B at the points (A's
// values where a point leaves the volume) and the inside mask M.
LEVEL_INLINE void sampleslicew(const float *B, const float *A, const float *u, const float *v, const float *w,
                 Grid g, const WarpSpec &p, Index k, WarpScratch &ws, float *L, float *M)
{
    const Index plane = Index(g.n1) * g.n2, at = k * plane;
    float *R = ws.R.get(), *C = ws.C.get(), *S = ws.S.get();
    slicepoints(u, v, w, g, p, k, R, C, S);
    float *Lk = L + at, *Mk = M + at;
    samplevolume(B, g.n1, g.n2, g.n3, C, R, S, Lk, g.n1, g.n2, 1);
    const float fr = static_cast<float>(g.n1), fc = static_cast<float>(g.n2),
                fs = static_cast<float>(g.n3);
    const float *a = A + at;
    for (Index q = 0; q < plane; ++q) {
        const bool in = (R[q] >= 1) & (R[q] <= fr) & (C[q] >= 1) & (C[q] <= fc) & (S[q] >= 1) &
                        (S[q] <= fs);
        Mk[q] = in ? 1.0f : 0.0f;
        Lk[q] = a[q] + (Lk[q] - a[q]) * Mk[q];
    }
}

// The second pass, slice k: the correction of linear interpolation from the
// second differences of L (those of the neighbour at the ends of an axis),
// then It and W.
LEVEL_INLINE void correctslicew(const float *A, const float *u, const float *v, const float *w, Grid g,
                  const WarpSpec &p, Index k, WarpScratch &ws, const float *L, const float *M,
                  float *W, float *It)
{
    const Index n1 = g.n1, n2 = g.n2, n3 = g.n3, plane = n1 * n2, at = k * plane;
    const float *Lk = L + at, *Mk = M + at, *a = A + at;
    float *Wk = W + at, *Itk = It + at;
    if (!p.correct) {
        for (Index q = 0; q < plane; ++q) {
            const float d = (Lk[q] - a[q]) * Mk[q];
            Itk[q] = d;
            Wk[q] = a[q] + d;
        }
        return;
    }
    float *R = ws.R.get(), *C = ws.C.get(), *S = ws.S.get(), *D1 = ws.D.get();
    slicepoints(u, v, w, g, p, k, R, C, S);
    auto clamp = [](Index c, Index n) { return c == 0 ? 1 : (c == n - 1 ? n - 2 : c); };
    const float *Sm = nullptr, *S0 = nullptr, *Sp = nullptr;
    if (n3 > 2) {
        S0 = L + clamp(k, n3) * plane;
        Sm = S0 - plane;
        Sp = S0 + plane;
    }
    for (Index j = 0; j < n2; ++j) {
        const Index c0 = j * n1;
        const float *col = Lk + c0;
        const float *Cm = nullptr, *C0 = nullptr, *Cp = nullptr;
        if (n2 > 2) {
            C0 = Lk + clamp(j, n2) * n1;
            Cm = C0 - n1;
            Cp = C0 + n1;
        }
        if (n1 > 2) {
            for (Index i = 1; i < n1 - 1; ++i) D1[i] = (col[i + 1] + -2.0f * col[i]) + col[i - 1];
            D1[0] = D1[1];
            D1[n1 - 1] = D1[n1 - 2];
        }
        const float *Rj = R + c0, *Cj = C + c0, *Sj = S + c0, *Mj = Mk + c0, *aj = a + c0;
        float *Wj = Wk + c0, *Itj = Itk + c0;
        if (n1 > 2 && n2 > 2 && n3 > 2) {
            // The common case, in one loop the compiler vectorises.
            const float *Smj = Sm + c0, *S0j = S0 + c0, *Spj = Sp + c0;
            for (Index i = 0; i < n1; ++i) {
                float E = 0;
                E = E + overshoot(Rj[i]) * D1[i];
                E = E + overshoot(Cj[i]) * ((Cp[i] + -2.0f * C0[i]) + Cm[i]);
                E = E + overshoot(Sj[i]) * ((Spj[i] + -2.0f * S0j[i]) + Smj[i]);
                const float d = ((col[i] - E * half) - aj[i]) * Mj[i];
                Itj[i] = d;
                Wj[i] = aj[i] + d;
            }
            continue;
        }
        for (Index i = 0; i < n1; ++i) {
            float E = 0;
            if (n1 > 2) E = E + overshoot(Rj[i]) * D1[i];
            if (n2 > 2) E = E + overshoot(Cj[i]) * ((Cp[i] + -2.0f * C0[i]) + Cm[i]);
            if (n3 > 2) E = E + overshoot(Sj[i]) * ((Sp[c0 + i] + -2.0f * S0[c0 + i]) + Sm[c0 + i]);
            const float d = ((col[i] - E * half) - aj[i]) * Mj[i];
            Itj[i] = d;
            Wj[i] = aj[i] + d;
        }
    }
}

// The passes of the warp compiled twice: for the x86-64 baseline and for
// AVX2 (where the compiler's vectors are twice as wide); each element is
// computed by the same operations either way.
void sampleslice4(const float *B, const float *A, const float *u, const float *v, const float *w,
                  Grid g, const WarpSpec &p, Index k, WarpScratch &ws, float *L, float *M)
{
    sampleslicew(B, A, u, v, w, g, p, k, ws, L, M);
}

__attribute__((target("avx2"))) void sampleslice8(const float *B, const float *A, const float *u,
                                                  const float *v, const float *w, Grid g,
                                                  const WarpSpec &p, Index k, WarpScratch &ws,
                                                  float *L, float *M)
{
    sampleslicew(B, A, u, v, w, g, p, k, ws, L, M);
}

void correctslice4(const float *A, const float *u, const float *v, const float *w, Grid g,
                   const WarpSpec &p, Index k, WarpScratch &ws, const float *L, const float *M,
                   float *W, float *It)
{
    correctslicew(A, u, v, w, g, p, k, ws, L, M, W, It);
}

__attribute__((target("avx2"))) void correctslice8(const float *A, const float *u, const float *v,
                                                   const float *w, Grid g, const WarpSpec &p,
                                                   Index k, WarpScratch &ws, const float *L,
                                                   const float *M, float *W, float *It)
{
    correctslicew(A, u, v, w, g, p, k, ws, L, M, W, It);
}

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
             Grid g, const WarpSpec &spec, int threads, bool wide, Warped out,
             float *store)
{
    const Index plane = Index(g.n1) * g.n2, voxels = plane * g.n3;
    const int workers = threads < g.n3 ? threads : g.n3;
    // The linear samples of the whole volume first: the correction of a slice
    // reads those of its neighbours.
    Buffer<float> room(store ? 0 : voxels);
    float *L = store ? store : room.get();
    const PerWorker<WarpScratch> ws(workers, Index(g.n1), plane);
    if (!L || !ws.ok()) return false;
    parallelfor(workers, g.n3, [&](int k, int worker) {
        if (wide)
            sampleslice8(B, A, u, v, w, g, spec, k, ws[worker], L, out.M);
        else
            sampleslice4(B, A, u, v, w, g, spec, k, ws[worker], L, out.M);
    });
    parallelfor(workers, g.n3, [&](int k, int worker) {
        if (wide)
            correctslice8(A, u, v, w, g, spec, k, ws[worker], L, out.M, out.W, out.It);
        else
            correctslice4(A, u, v, w, g, spec, k, ws[worker], L, out.M, out.W, out.It);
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
        return !spec.local || matchlevel(G.get(), out.W, out.M, out.It, g, spec, threads, wide);
    }
    if (spec.local && !matchlevel(A, out.W, out.M, out.It, g, spec, threads, wide)) return false;
    return true;
}

}  // namespace detail

bool warplevel(const float *B, const float *A, const float *u, const float *v, const float *w,
               Grid g, const WarpSpec &spec, int threads, float *W, float *It, float *M,
               double *res, Lanes lanes)
{
    const bool wide = widelanes(lanes);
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
        if (!warpall(B + c * size, A + c * size, u, v, w, g, spec, threads, wide,
                     Warped{W + c * stride, It + c * stride, M + c * stride}) ||
            !residual(It + c * stride, M + c * stride, g, threads, &one))
            return false;
        total += one;
    }
    *res = total / spec.channels;
    return true;
}

}  // namespace level
