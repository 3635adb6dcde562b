// Intensity matching: the fixed volume A mapped onto the intensities of the
// warped volume W by a least-squares fit W = a A + b over a Gaussian window
// around each voxel (the points inside only), and It taken against it. Where
// the window is 2.5 voxels or wider along an axis, its sums are formed on a
// grid coarser by f = floor(window / 2.5) there (block sums of f voxels), the
// fit made there and a, mean A and mean W carried back by linear
// interpolation between the block centres.

#include "matching.h"

#include <cmath>
#include <cstdint>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "smoothing.h"

namespace level {

using namespace detail;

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

// Per worker: a slice's coarse rows at the fine columns, and one fine row's
// a, mean W and mean A.
struct MatchRows {
    Buffer<float> rows, vals;
    bool make(Index r, Index v) { return rows.allocate(r) && vals.allocate(v); }
};

}  // namespace

namespace detail {

bool matchlevel(const float *A, const float *W, const float *M, float *It, Grid g,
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
                // Along the rows, then the columns, then the slices. Along
                // a row, the blocks' sums voxel by voxel in order: the
                // first voxel of every whole block, then the second added,
                // and so on (loops over the blocks), then the last block
                // where it is short.
                // A block longer than the row (a window far wider than
                // the axis) has no whole block: the pass over its voxels is
                // skipped, not run f times over nothing.
                const Index whole = n1 / f[0];
                const Index passes = whole > 0 ? f[0] : 0;
                for (Index j = 0; j < n2; ++j) {
                    const Index x0 = k * plane + j * n1;
                    const float *Mr = M + x0, *Ar = A + x0, *Wr = W + x0;
                    float *s[5];
                    for (int q = 0; q < 5; ++q) s[q] = S1 + (q * n2 + j) * m[0];
                    for (Index t = 0; t < passes; ++t)
                        for (Index I = 0; I < whole; ++I) {
                            const Index i = I * f[0] + t;
                            const float mk = Mr[i], am = Ar[i] * mk;
                            const float v0 = mk, v1 = Wr[i] * mk, v2 = am, v3 = am * Wr[i],
                                        v4 = am * Ar[i];
                            s[0][I] = t == 0 ? v0 : s[0][I] + v0;
                            s[1][I] = t == 0 ? v1 : s[1][I] + v1;
                            s[2][I] = t == 0 ? v2 : s[2][I] + v2;
                            s[3][I] = t == 0 ? v3 : s[3][I] + v3;
                            s[4][I] = t == 0 ? v4 : s[4][I] + v4;
                        }
                    for (Index I = whole; I < m[0]; ++I)
                        for (Index i = I * f[0]; i < n1; ++i) {
                            const float mk = Mr[i], am = Ar[i] * mk;
                            const float v[5] = {mk, Wr[i] * mk, am, am * Wr[i], am * Ar[i]};
                            for (int q = 0; q < 5; ++q)
                                s[q][I] = i == I * f[0] ? v[q] : s[q][I] + v[q];
                        }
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
    // Slice k reads the coarse slices K0 and K1 (K0 alone where the slices
    // are not coarser): each of their coarse rows carried along the rows
    // to the fine columns once for the slice (rows), then each fine row
    // from its two coarse rows (columns) and slices, one axis at a time as
    // one voxel at a time does it: the same values.
    const int workers = threads < n[2] ? threads : n[2];
    const Index ns = along[2] ? 2 : 1, rowcount = 3 * ns * Index(m[1]);
    const PerWorker<MatchRows> scratch(workers, rowcount * n1, 3 * n1);
    if (!scratch.ok()) return false;
    const int32_t *I0 = up[0].lo.get(), *I1 = up[0].hi.get();
    const float *wi = up[0].w.get();
    parallelfor(workers, n[2], [&](int k, int worker) {
        const Index K[2] = {up[2].lo[k], up[2].hi[k]};
        const float wk = up[2].w[k];
        float *rows = scratch[worker].rows.get(), *vals = scratch[worker].vals.get();
        // rows + ((q * ns + s) * m[1] + J) * n1: F[q]'s coarse row J of slice
        // K[s] at the fine columns.
        for (int q = 0; q < 3; ++q)
            for (Index s = 0; s < ns; ++s)
                for (Index J = 0; J < m[1]; ++J) {
                    const float *x = F[q] + K[s] * cplane + J * m[0];
                    float *out = rows + ((q * ns + s) * m[1] + J) * n1;
                    if (along[0])
                        for (Index i = 0; i < n1; ++i)
                            out[i] = x[I0[i]] * (1 - wi[i]) + x[I1[i]] * wi[i];
                    else
                        for (Index i = 0; i < n1; ++i) out[i] = x[I0[i]];
                }
        for (Index j = 0; j < n2; ++j) {
            const Index J0 = up[1].lo[j], J1 = up[1].hi[j];
            const float wj = up[1].w[j];
            for (int q = 0; q < 3; ++q) {
                const float *r00 = rows + ((q * ns) * m[1] + J0) * n1,
                            *r10 = rows + ((q * ns) * m[1] + J1) * n1;
                float *v = vals + q * n1;
                if (along[1])
                    for (Index i = 0; i < n1; ++i) v[i] = r00[i] * (1 - wj) + r10[i] * wj;
                else
                    for (Index i = 0; i < n1; ++i) v[i] = r00[i];
                if (!along[2]) continue;
                const float *r01 = rows + ((q * ns + 1) * m[1] + J0) * n1,
                            *r11 = rows + ((q * ns + 1) * m[1] + J1) * n1;
                if (along[1])
                    for (Index i = 0; i < n1; ++i)
                        v[i] = v[i] * (1 - wk) + (r01[i] * (1 - wj) + r11[i] * wj) * wk;
                else
                    for (Index i = 0; i < n1; ++i) v[i] = v[i] * (1 - wk) + r01[i] * wk;
            }
            const Index x0 = Index(k) * plane + j * n1;
            const float *Ar = A + x0, *Wr = W + x0, *Mr = M + x0;
            const float *va = vals, *vW = vals + n1, *vA = vals + 2 * n1;
            float *Itr = It + x0;
            for (Index i = 0; i < n1; ++i) {
                const float a = va[i], mW = vW[i], mA = vA[i];
                const float D = (a - 1) * (Ar[i] - mA) + (mW - mA);
                const float D2 = D * D;
                const float ref = Ar[i] + D * (D2 / (D2 + tau2));
                Itr[i] = (Wr[i] - ref) * Mr[i];
            }
        }
    });
    return true;
}

bool mapglobal(const float *A, const float *W, const float *M, Grid g, const WarpSpec &p,
               int threads, float *G)
{
    const int nb = blockslices(g), blocks = blockcount(g, nb), K = p.bins;
    const int workers = threads < blocks ? threads : blocks;
    // A's range over the points inside, then the sums of W and the counts of
    // each bin, over the blocks of slices and then the blocks in order.
    Buffer<double> part(Index(blocks) * (2 * K + 2));
    if (!part) return false;
    parallelfor(workers, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (Index x = k.x0; x < k.x1; ++x)
            if (M[x] != 0) {
                lo = std::fmin(lo, double(A[x]));
                hi = std::fmax(hi, double(A[x]));
            }
        part[Index(b) * (2 * K + 2)] = lo;
        part[Index(b) * (2 * K + 2) + 1] = hi;
    });
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int b = 0; b < blocks; ++b) {
        lo = std::fmin(lo, part[Index(b) * (2 * K + 2)]);
        hi = std::fmax(hi, part[Index(b) * (2 * K + 2) + 1]);
    }
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    if (!(hi > lo)) {
        // One value inside (or no point): g is the mean of W there.
        double s = 0, c = 0;
        for (Index x = 0; x < voxels; ++x)
            if (M[x] != 0) {
                s += W[x];
                c += 1;
            }
        const float mean = c > 0 ? static_cast<float>(s / c) : 0.0f;
        for (Index x = 0; x < voxels; ++x) G[x] = mean;
        return true;
    }
    const double scale = K / (hi - lo);
    // In double, and any value that is not a number in the first bin: A may
    // hold anything, and its range may be as wide as single precision.
    const auto binof = [&](float a) {
        const double v = (double(a) - lo) * scale;
        return !(v >= 0) ? 0 : v >= K ? K - 1 : static_cast<int>(v);
    };
    parallelfor(workers, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        double *sum = part.get() + Index(b) * (2 * K + 2) + 2, *count = sum + K;
        for (int q = 0; q < K; ++q) sum[q] = count[q] = 0;
        for (Index x = k.x0; x < k.x1; ++x)
            if (M[x] != 0) {
                const int q = binof(A[x]);
                sum[q] += W[x];
                count[q] += 1;
            }
    });
    Buffer<double> mean(K), count(K);
    Buffer<float> level(K), slope(K);
    if (!mean || !count || !level || !slope) return false;
    for (int q = 0; q < K; ++q) {
        double s = 0, c = 0;
        for (int b = 0; b < blocks; ++b) {
            s += part[Index(b) * (2 * K + 2) + 2 + q];
            c += part[Index(b) * (2 * K + 2) + 2 + K + q];
        }
        mean[q] = c > 0 ? s / c : 0;
        count[q] = c;
    }
    // Empty bins: linear between the nearest bins with points, or the
    // nearest one beyond the last.
    int prev = -1;
    for (int q = 0; q < K; ++q) {
        if (count[q] == 0) continue;
        if (prev < 0)
            for (int r = 0; r < q; ++r) mean[r] = mean[q];
        else
            for (int r = prev + 1; r < q; ++r)
                mean[r] = mean[prev] + (mean[q] - mean[prev]) * (r - prev) / double(q - prev);
        prev = q;
    }
    for (int r = prev + 1; r < K; ++r) mean[r] = mean[prev];
    for (int q = 0; q < K; ++q) {
        level[q] = static_cast<float>(mean[q]);
        slope[q] = static_cast<float>(q + 1 < K ? mean[q + 1] - mean[q] : 0);
    }
    parallelfor(workers, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        for (Index x = k.x0; x < k.x1; ++x) {
            // Bin centres at q + 0.5 in bin units.
            double t = (double(A[x]) - lo) * scale - 0.5;
            if (!(t >= 0)) t = 0;
            if (t > K - 1) t = K - 1;
            const int q = static_cast<int>(t);
            G[x] = level[q] + slope[q] * static_cast<float>(t - q);
        }
    });
    return true;
}

}  // namespace detail
}  // namespace level
