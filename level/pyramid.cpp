// The pyramid: a level's volume reduced to the coarser grid, smoothed against
// aliasing first, and the coarser level's field carried to the finer grid.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "samplevolume.h"
#include "smoothing.h"

namespace level {

using namespace detail;

namespace {

// Positions on an axis of n voxels of the centres of m voxels spanning it.
bool centres(Buffer<float> &x, int32_t m, int32_t n)
{
    if (!x.allocate(m)) return false;
    for (int32_t i = 0; i < m; ++i) {
        double p = (double(i + 1) - 0.5) * (double(n) / m) + 0.5;
        p = p < 1 ? 1 : (p > n ? n : p);
        x[i] = static_cast<float>(p);
    }
    return true;
}

// V (grid g) sampled at the points (Y[i], X[j], Z[k]) of the grid m, each
// output slice on its own, times scale.
bool sampleat(const float *V, Grid g, Grid m, const float *Y, const float *X, const float *Z,
              float scale, bool scaled, int threads, float *out)
{
    const Index plane = Index(m.n1) * m.n2;
    const int workers = threads < m.n3 ? threads : m.n3;
    Buffer<float> points(Index(workers) * 3 * plane);
    if (!points) return false;
    parallelfor(workers, m.n3, [&](int k, int worker) {
        float *R = points.get() + Index(worker) * 3 * plane, *C = R + plane, *S = C + plane;
        for (Index j = 0; j < m.n2; ++j)
            for (Index i = 0; i < m.n1; ++i) {
                R[j * m.n1 + i] = Y[i];
                C[j * m.n1 + i] = X[j];
                S[j * m.n1 + i] = Z[k];
            }
        float *o = out + Index(k) * plane;
        samplevolume(V, g.n1, g.n2, g.n3, C, R, S, o, m.n1, m.n2, 1);
        if (scaled)
            for (Index q = 0; q < plane; ++q) o[q] = o[q] * scale;
    });
    return true;
}

// V smoothed along axis d alone (a whole field), as one pass of its own.
bool smoothaxis(float *V, Grid g, int d, double sigma, int threads, Path path)
{
    double sig[3] = {0, 0, 0};
    sig[d] = sigma;
    Smoother sm;
    return makesmoother(sm, g, sig, path) && smoothfields(&V, 1, g, sm, threads);
}

}  // namespace

bool reducelevel(const float *V, Grid g, Grid m, int threads, float *out, Lanes lanes)
{
    const Path path = pathfor(lanes);
    if (threads < 1) threads = 1;
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    const int32_t n[3] = {g.n1, g.n2, g.n3}, to[3] = {m.n1, m.n2, m.n3};
    Buffer<float> work;
    const float *src = V;
    for (int d = 0; d < 3; ++d) {
        if (to[d] >= n[d]) continue;
        if (src == V) {
            if (!work.allocate(voxels)) return false;
            std::memcpy(work.get(), V, static_cast<size_t>(voxels) * sizeof(float));
            src = work.get();
        }
        const double s = double(to[d]) / n[d];
        if (!smoothaxis(work.get(), g, d, 0.5 * std::sqrt(1 / (s * s) - 1), threads, path))
            return false;
    }
    Buffer<float> Y, X, Z;
    return centres(Y, m.n1, g.n1) && centres(X, m.n2, g.n2) && centres(Z, m.n3, g.n3) &&
           sampleat(src, g, m, Y.get(), X.get(), Z.get(), 1, false, threads, out);
}

bool expandlevel(const float *u, const float *v, const float *w, Grid c, Grid g, int threads,
                 float *U, float *V, float *W)
{
    if (threads < 1) threads = 1;
    Buffer<float> Y, X, Z;
    if (!centres(Y, g.n1, c.n1) || !centres(X, g.n2, c.n2) || !centres(Z, g.n3, c.n3))
        return false;
    const float s1 = static_cast<float>(double(g.n1) / c.n1),
                s2 = static_cast<float>(double(g.n2) / c.n2),
                s3 = static_cast<float>(double(g.n3) / c.n3);
    return sampleat(u, c, g, Y.get(), X.get(), Z.get(), s1, true, threads, U) &&
           sampleat(v, c, g, Y.get(), X.get(), Z.get(), s2, true, threads, V) &&
           sampleat(w, c, g, Y.get(), X.get(), Z.get(), s3, true, threads, W);
}

}  // namespace level
