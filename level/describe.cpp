// A structural descriptor of a volume that does not depend on its contrast:
// how alike the patches around pairs of neighbours are, relative to the local
// variation (local self-similarity).

#include <cmath>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"

#if defined(FLOWMEX_OLD_GLIBC_SYMBOLS)
// glibc 2.27 and 2.29 gave expf and exp new versions; the old exp, which
// every glibc keeps, lets the module load on hosts with an older glibc.
__asm__(".symver exp, exp@GLIBC_2.2.5");
#endif

namespace level {

using namespace detail;

namespace {

// The pairs of the six neighbours at right angles to each other, as offsets
// (rows, columns, slices) of the first and the second.
constexpr int kPairs[kDescriptorChannels][6] = {
    {1, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1},   {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -1},
    {0, 1, 0, 0, 0, 1},   {0, 1, 0, -1, 0, 0},  {0, 1, 0, 0, 0, -1},  {0, 0, 1, -1, 0, 0},
    {0, 0, 1, 0, -1, 0},  {-1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, 0, -1}, {0, -1, 0, 0, 0, -1},
};

inline Index clampto(Index i, Index n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

}  // namespace

bool describelevel(const float *V, Grid g, double sigma, double floor, int threads, float *D)
{
    if (threads < 1) threads = 1;
    const Index n1 = g.n1, n2 = g.n2, n3 = g.n3, plane = n1 * n2, voxels = plane * n3;
    const int C = kDescriptorChannels;
    Buffer<float> sq(voxels), var(voxels);
    if (!sq || !var) return false;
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
                for (Index i = 0; i < n1; ++i) {
                    const float d = a[clampto(i + p[0], n1)] - b[clampto(i + p[3], n1)];
                    out[i] = d * d;
                }
            }
        });
        if (!smoothlevel(sq.get(), g, sigma, threads, D + c * voxels)) return false;
    }
    // Less the smallest channel; the local variation is the channels' mean,
    // kept within [max(floor, 0.001 m), 1000 m] for m its mean over the
    // volume (summed over blocks of slices in order).
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    Buffer<double> part(blocks);
    if (!part) return false;
    parallelfor(threads < blocks ? threads : blocks, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        double s = 0;
        for (Index x = k.x0; x < k.x1; ++x) {
            float least = D[x];
            for (int c = 1; c < C; ++c) least = std::fmin(least, D[x + c * voxels]);
            float sum = 0;
            for (int c = 0; c < C; ++c) {
                const float d = D[x + c * voxels] - least;
                D[x + c * voxels] = d;
                sum += d;
            }
            var[x] = sum / float(C);
            s += var[x];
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
        for (Index x = k.x0; x < k.x1; ++x) {
            const float v = std::fmin(std::fmax(var[x], lo), hi);
            if (!(v > 0)) {
                // A constant volume: every patch is alike.
                for (int c = 0; c < C; ++c) D[x + c * voxels] = 1;
                continue;
            }
            for (int c = 0; c < C; ++c)
                D[x + c * voxels] = static_cast<float>(std::exp(-double(D[x + c * voxels] / v)));
        }
    });
    return true;
}

}  // namespace level
