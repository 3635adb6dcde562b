// flowlevel's structural descriptor as its kernel was before e^-x took
// vectors (its plain loop, describe_plain_lanes.inc, which the compilers left
// scalar) and its channels were smoothed in place (here each is copied from
// a buffer of squares), for bench/describe_bench.cpp to measure the kernel
// against in the same run; the same code, built as the library builds it.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"

namespace describebench {

using namespace level;
using namespace level::detail;

namespace {

// The pairs of the six neighbours at right angles to each other, as offsets
// (rows, columns, slices) of the first and the second.
constexpr int kPairs[kDescriptorChannels][6] = {
    {1, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1},   {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -1},
    {0, 1, 0, 0, 0, 1},   {0, 1, 0, -1, 0, 0},  {0, 1, 0, 0, 0, -1},  {0, 0, 1, -1, 0, 0},
    {0, 0, 1, 0, -1, 0},  {-1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, 0, -1}, {0, -1, 0, 0, 0, -1},
};

inline Index clampto(Index i, Index n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

// expneg (describelanes.inc): x[i] = e^-(x[i] * inv[i]) for n values (each
// product >= 0; 0 where e^-t is below 2^-126): t log2(e) split into its whole
// part k and its fraction f, 2^-f by its Taylor polynomial of degree 7
// (relative error below 2e-6) and 2^-k by the exponent's bits (0 bits below
// the range: the value 0). Plain arithmetic, so the same bits on any platform
// and in lanes of any width; at most kChunk values at a time.
constexpr Index kChunk = 256;

#define LEVEL_LANES "describe_plain_lanes.inc"
#include "lanepaths.h"

using ExpNeg = decltype(&sse2::expneg);
constexpr ExpNeg kExpNeg[2] = {sse2::expneg, avx2::expneg};

// The squared difference s a[i + da] - s b[i + db] (da, db in -1, 0, 1),
// the rows continued by their border values.
inline float squaredat(const float *a, int da, const float *b, int db, float s, Index n1, Index i)
{
    const float d = a[clampto(i + da, n1)] * s - b[clampto(i + db, n1)] * s;
    return d * d;
}

// The power of two the values of V are taken at before they are squared: 1
// where the largest magnitude lies within [2^-32, 2^32), whose squares and
// their sums single holds; else the one that brings it to [0.5, 1). Squares
// of values near 1e20 overflow single and those near 1e-20 underflow it; a
// power of two scales every square, sum, least and mean exactly, so the
// descriptor (e to the minus a ratio) is that of V near 1 at any scale.
// V is finite (the entry point checks it).
float unitscale(const float *V, Index n)
{
    float most = 0.0f;
    for (Index i = 0; i < n; ++i) {
        const float a = std::fabs(V[i]);
        most = a > most ? a : most;
    }
    if (most == 0.0f) return 1.0f;
    int e = 0;
    std::frexp(most, &e);  // most in [2^(e-1), 2^e)
    if (e > -32 && e <= 32) return 1.0f;
    const int k = -e < -126 ? -126 : -e > 126 ? 126 : -e;
    return std::ldexp(1.0f, k);
}

// V's descriptor on its own grid.
bool describeall(const float *V, Grid g, double sigma, double floor, int threads, float *D,
                 Lanes lanes)
{
    if (threads < 1) threads = 1;
    const ExpNeg expneg = onpath(kExpNeg, pathfor(lanes));
    const Index n1 = g.n1, n2 = g.n2, n3 = g.n3, plane = n1 * n2, voxels = plane * n3;
    const int C = kDescriptorChannels;
    Buffer<float> sq(voxels), var(voxels);
    if (!sq || !var) return false;
    // The floor is a variation, in squared units of V.
    const float s = unitscale(V, voxels);
    floor *= double(s) * double(s);
    const int workers = threads < g.n3 ? threads : g.n3;
    // Each channel: the squared difference of the two neighbours, continued
    // by the border values, integrated over a Gaussian patch.
    for (int c = 0; c < C; ++c) {
        const int *p = kPairs[c];
        parallelfor(workers, g.n3, [&](int k, int) {
            const Index ka = clampto(k + p[2], n3), kb = clampto(k + p[5], n3);
            for (Index j = 0; j < n2; ++j) {
                const Index ja = clampto(j + p[1], n2), jb = clampto(j + p[4], n2);
                const float *a = V + ka * plane + ja * n1, *b = V + kb * plane + jb * n1;
                float *out = sq.get() + k * plane + j * n1;
                // The interior without the clamps (there i + da and i + db
                // stay inside), then the two ends.
                const float *ap = a + p[0], *bp = b + p[3];
                for (Index i = 1; i + 1 < n1; ++i) {
                    const float d = ap[i] * s - bp[i] * s;
                    out[i] = d * d;
                }
                out[0] = squaredat(a, p[0], b, p[3], s, n1, 0);
                if (n1 > 1) out[n1 - 1] = squaredat(a, p[0], b, p[3], s, n1, n1 - 1);
            }
        });
        if (!smoothlevel(sq.get(), g, sigma, threads, D + c * voxels, lanes)) return false;
    }
    // Less the smallest channel; the local variation is the channels' mean,
    // kept within [max(floor, 0.001 m), 1000 m] for m its mean over the
    // volume (summed over blocks of slices in order).
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    Buffer<double> part(blocks);
    if (!part) return false;
    parallelfor(threads < blocks ? threads : blocks, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        float *least = var.get() + k.x0;
        const Index count = k.x1 - k.x0;
        for (Index x = 0; x < count; ++x) least[x] = D[k.x0 + x];
        for (int c = 1; c < C; ++c) {
            const float *Dc = D + c * voxels + k.x0;
            for (Index x = 0; x < count; ++x) least[x] = Dc[x] < least[x] ? Dc[x] : least[x];
        }
        // var takes the sum of the channels less their least, in place of
        // the least once each channel has it taken off.
        for (int c = 0; c < C; ++c) {
            float *Dc = D + c * voxels + k.x0;
            for (Index x = 0; x < count; ++x) Dc[x] = Dc[x] - least[x];
        }
        for (Index x = 0; x < count; ++x) least[x] = D[k.x0 + x];
        for (int c = 1; c < C; ++c) {
            const float *Dc = D + c * voxels + k.x0;
            for (Index x = 0; x < count; ++x) least[x] = least[x] + Dc[x];
        }
        double s = 0;
        for (Index x = 0; x < count; ++x) {
            least[x] = least[x] / float(C);
            s += least[x];
        }
        part[b] = s;
    });
    double total = 0;
    for (int b = 0; b < blocks; ++b) total += part[b];
    const double m = total / double(voxels);
    const float lo = static_cast<float>(std::fmax(floor, 1e-3 * m)),
                hi = static_cast<float>(std::fmax(1e3 * m, floor));
    parallelfor(threads < blocks ? threads : blocks, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        float *inv = var.get() + k.x0;
        const Index count = k.x1 - k.x0;
        // A constant volume (no variation anywhere): every patch is alike.
        const bool flat = !(hi > 0);
        for (Index x = 0; x < count; ++x) {
            const float v = std::fmin(std::fmax(inv[x], lo), hi);
            inv[x] = flat ? 0.0f : 1.0f / v;
        }
        for (int c = 0; c < C; ++c) {
            float *Dc = D + c * voxels + k.x0;
            for (Index x = 0; x < count; x += kChunk) {
                const Index m = count - x < kChunk ? count - x : kChunk;
                expneg(Dc + x, inv + x, m);
            }
        }
    });
    return true;
}

}  // namespace

bool describeplain(const float *V, Grid g, double sigma, double floor, Grid to, int threads,
                   float *D, Lanes lanes)
{
    if (to.n1 == g.n1 && to.n2 == g.n2 && to.n3 == g.n3)
        return describeall(V, g, sigma, floor, threads, D, lanes);
    // The full-size descriptor stays in the module; only its reduction
    // reaches the host.
    const Index voxels = Index(g.n1) * g.n2 * g.n3, into = Index(to.n1) * to.n2 * to.n3;
    Buffer<float> full(voxels * kDescriptorChannels);
    if (!full || !describeall(V, g, sigma, floor, threads, full.get(), lanes)) return false;
    for (int c = 0; c < kDescriptorChannels; ++c)
        if (!reducelevel(full.get() + c * voxels, g, to, threads, D + c * into, lanes))
            return false;
    return true;
}

}  // namespace describebench
