// flowlevel's intensity matching as its kernel was before its block sums
// and its upsampling took loops over a row's blocks and voxels (matchlevel,
// one block and one voxel at a time through the three axes), for
// bench/matching_bench.cpp to measure the kernel against in the same run;
// the same code, built as the library builds it.

#include <cmath>
#include <cstdint>

#include "levelcommon.h"
#include "levelwork.h"
#include "matching.h"
#include "parallel.h"
#include "smoothing.h"

namespace matchingbench {

using namespace level;
using namespace level::detail;

namespace {

// Upsampling along one axis: position i of n reads coarse lo and hi with
// weight w on hi.
struct Upsample {
    Buffer<int32_t> lo, hi;
    Buffer<float> w;
    bool make(int32_t n, int32_t m, int32_t f)
    {
        if (!lo.allocate(n) || !hi.allocate(n) || !w.allocate(n)) return false;
        for (int32_t i = 0; i < n; ++i) {
            if (f == 1) {
                lo[i] = hi[i] = i;
                w[i] = 0;
                continue;
            }
            double t = (double(i + 1) - (f + 1) / 2.0) / f + 1;
            t = t < 1 ? 1 : (t > m ? m : t);
            double l = std::floor(t);
            const double top = m - 1 > 1 ? m - 1 : 1;
            if (l > top) l = top;
            const double h = l + 1 < m ? l + 1 : m;
            lo[i] = static_cast<int32_t>(l) - 1;
            hi[i] = static_cast<int32_t>(h) - 1;
            w[i] = static_cast<float>(t - l);
        }
        return true;
    }
};

}  // namespace

bool matchplain(const float *A, const float *W, const float *M, float *It, Grid g,
                const WarpSpec &p, int threads, Path path)
{
    const int32_t n[3] = {g.n1, g.n2, g.n3};
    int32_t f[3], m[3];
    double sigma[3];
    for (int d = 0; d < 3; ++d) {
        const double b = std::floor(p.window[d] / 2.5);
        f[d] = n[d] == 1 || !(b > 1) ? 1 : (b < 1 << 30 ? static_cast<int32_t>(b) : 1 << 30);
        m[d] = (n[d] + f[d] - 1) / f[d];
        sigma[d] = p.window[d] / f[d];
    }
    const Grid c{m[0], m[1], m[2]};
    const Index cplane = Index(m[0]) * m[1], cvox = cplane * m[2];
    const Index n1 = n[0], n2 = n[1], plane = n1 * n2;
    // The five block sums: mask, W mask, A mask, A mask W, A mask A.
    Buffer<float> sums(5 * cvox);
    if (!sums) return false;
    float *F[5];
    for (int q = 0; q < 5; ++q) F[q] = sums.get() + q * cvox;
    {
        const int workers = threads < m[2] ? threads : m[2];
        Buffer<float> scratch(Index(workers) * 5 * m[0] * n2);
        if (!scratch) return false;
        parallelfor(workers, m[2], [&](int K, int worker) {
            float *S1 = scratch.get() + Index(worker) * 5 * m[0] * n2;
            const Index k0 = Index(K) * f[2];
            const Index k1 = k0 + f[2] < n[2] ? k0 + f[2] : n[2];
            for (Index k = k0; k < k1; ++k) {
                // Along the rows, then the columns, then the slices.
                for (Index j = 0; j < n2; ++j)
                    for (Index I = 0; I < m[0]; ++I) {
                        float s[5] = {0, 0, 0, 0, 0};
                        const Index i0 = I * f[0], i1 = i0 + f[0] < n1 ? i0 + f[0] : n1;
                        for (Index i = i0; i < i1; ++i) {
                            const Index x = k * plane + j * n1 + i;
                            const float mk = M[x], am = A[x] * mk;
                            const float v[5] = {mk, W[x] * mk, am, am * W[x], am * A[x]};
                            for (int q = 0; q < 5; ++q) s[q] = i == i0 ? v[q] : s[q] + v[q];
                        }
                        for (int q = 0; q < 5; ++q) S1[(q * n2 + j) * m[0] + I] = s[q];
                    }
                for (int q = 0; q < 5; ++q)
                    for (Index J = 0; J < m[1]; ++J) {
                        const Index j0 = J * f[1], j1 = j0 + f[1] < n2 ? j0 + f[1] : n2;
                        for (Index I = 0; I < m[0]; ++I) {
                            float s = S1[(q * n2 + j0) * m[0] + I];
                            for (Index j = j0 + 1; j < j1; ++j) s = s + S1[(q * n2 + j) * m[0] + I];
                            float &out = F[q][Index(K) * cplane + J * m[0] + I];
                            out = k == k0 ? s : out + s;
                        }
                    }
            }
        });
    }
    // Smoothed on the coarse grid.
    Smoother sm;
    if (!makesmoother(sm, c, sigma, path)) return false;
    if (!smoothfields(F, 5, c, sm, threads)) return false;
    // The fit on the coarse grid: F[0] becomes a, F[1] mean W, F[2] mean A.
    const float eps = static_cast<float>(1e-6 * f[0] * f[1] * f[2]), lam = 0.01f;
    for (Index x = 0; x < cvox; ++x) {
        const float mass = F[0][x] + eps;
        const float mW = F[1][x] / mass, mA = F[2][x] / mass;
        const float cAW = F[3][x] / mass - mA * mW, vA = F[4][x] / mass - mA * mA;
        float a = (cAW + lam) / (vA + lam);
        a = a > 0.5f ? a : 0.5f;
        a = a < 2.0f ? a : 2.0f;
        F[0][x] = a;
        F[1][x] = mW;
        F[2][x] = mA;
    }
    Upsample up[3];
    for (int d = 0; d < 3; ++d)
        if (!up[d].make(n[d], m[d], f[d])) return false;
    const float tau2 = static_cast<float>(p.tau * p.tau);
    const bool along[3] = {f[0] > 1, f[1] > 1, f[2] > 1};
    parallelfor(threads, n[2], [&](int k, int) {
        const Index K0 = up[2].lo[k], K1 = up[2].hi[k];
        const float wk = up[2].w[k];
        for (Index j = 0; j < n2; ++j) {
            const Index J0 = up[1].lo[j], J1 = up[1].hi[j];
            const float wj = up[1].w[j];
            for (Index i = 0; i < n1; ++i) {
                const Index I0 = up[0].lo[i], I1 = up[0].hi[i];
                const float wi = up[0].w[i];
                float v[3];
                for (int q = 0; q < 3; ++q) {
                    const float *G = F[q];
                    // One axis at a time: rows, columns, slices.
                    auto row = [&](Index J, Index K) {
                        const float *x = G + K * cplane + J * m[0];
                        return along[0] ? x[I0] * (1 - wi) + x[I1] * wi : x[I0];
                    };
                    auto col = [&](Index K) {
                        return along[1] ? row(J0, K) * (1 - wj) + row(J1, K) * wj : row(J0, K);
                    };
                    v[q] = along[2] ? col(K0) * (1 - wk) + col(K1) * wk : col(K0);
                }
                const Index x = Index(k) * plane + j * n1 + i;
                const float a = v[0], mW = v[1], mA = v[2];
                const float D = (a - 1) * (A[x] - mA) + (mW - mA);
                const float D2 = D * D;
                const float ref = A[x] + D * (D2 / (D2 + tau2));
                It[x] = (W[x] - ref) * M[x];
            }
        }
    });
    return true;
}

}  // namespace matchingbench
