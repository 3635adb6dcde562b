// The field's update by the solver (solvelevel, with the sweeps of
// wavefront.cpp) and the field returned at the end (finishlevel).

#include <cmath>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"
#include "warp.h"

namespace level {

using namespace detail;

// Runs relaxlevel on the tensor J to get an increment and returns the field plus that increment in
// U, V and W. With solve.scaled, J and the field are first put in the solver's units and the
// increment is converted back afterwards; J is overwritten and stays so even if a later step
// fails. U, V and W must not overlap u, v and w, which are read again after the outputs are
// zeroed. extent receives a finite flag, the longest length times f, the solver's seconds and its
// sweeps.
bool solvelevel(float *const J[9], const float *u, const float *v, const float *w, Grid g,
                const SolveSpec &solve, float f, int threads, float *U, float *V, float *W,
                double extent[4])
{
    if (threads < 1) threads = 1;
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    const Index plane = Index(g.n1) * g.n2, voxels = plane * g.n3;
    const int workers = threads < blocks ? threads : blocks;
    // The field the solver sees, in units of the smallest voxel.
    Buffer<float> su, sv, sw;
    const float *fu = u, *fv = v, *fw = w;
    if (solve.scaled) {
        if (!su.allocate(voxels) || !sv.allocate(voxels) || !sw.allocate(voxels)) return false;
        const float *r = solve.r;
        // The factors of r that divide each entry of J, -1 meaning no second one. Products with
        // the scaled field keep their value: with r[0] = 2, J[0] = 8 and u = 3 become 2 and 6, and
        // 8 * 3 * 3 = 2 * 6 * 6 = 72.
        const int pairs[9][2] = {{0, 0}, {0, 1}, {0, 2}, {0, -1}, {1, 1},
                                 {1, 2}, {1, -1}, {2, 2}, {2, -1}};
        parallelfor(workers, blocks, [&](int b, int) {
            const Block k = blockof(g, nb, b);
            for (int q = 0; q < 9; ++q) {
                const float s = pairs[q][1] >= 0 ? r[pairs[q][0]] * r[pairs[q][1]] : r[pairs[q][0]];
                float *Jq = J[q];
                for (Index x = k.x0; x < k.x1; ++x) Jq[x] = Jq[x] / s;
            }
            for (Index x = k.x0; x < k.x1; ++x) {
                su[x] = u[x] * r[0];
                sv[x] = v[x] * r[1];
                sw[x] = w[x] * r[2];
            }
        });
        fu = su.get();
        fv = sv.get();
        fw = sw.get();
    }
    parallelfor(workers, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        for (Index x = k.x0; x < k.x1; ++x) U[x] = V[x] = W[x] = 0;
    });
    // Threads beyond the processors would only wait for each other's turn.
    const int cpus = cpucount();
    const double start = seconds();
    int64_t sweeps = 0;
    if (!relaxlevel(J, fu, fv, fw, g, solve.sweeps, solve.alpha, solve.omega,
                    threads < cpus ? threads : cpus, U, V, W, &sweeps))
        return false;
    extent[2] = seconds() - start;
    extent[3] = static_cast<double>(sweeps);
    // The field plus the increment, and per block whether any length is not
    // finite and the longest one (a maximum is exact in any order).
    Buffer<float> most(blocks);
    Buffer<char> bad(blocks);
    if (!most || !bad) return false;
    parallelfor(workers, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        float top = 0;
        bool nonfinite = false;
        for (Index x = k.x0; x < k.x1; ++x) {
            float du = U[x], dv = V[x], dw = W[x];
            if (solve.scaled) {
                du = du / solve.r[0];
                dv = dv / solve.r[1];
                dw = dw / solve.r[2];
            }
            const float a = u[x] + du, c = v[x] + dv, e = w[x] + dw;
            U[x] = a;
            V[x] = c;
            W[x] = e;
            const float len = std::sqrt((a * a + c * c) + e * e) * f;
            // Infinity or NaN minus itself is NaN, so the comparison fails for both and such
            // lengths stay out of top.
            if (!(len - len == 0))
                nonfinite = true;
            else if (len > top)
                top = len;
        }
        most[b] = top;
        bad[b] = nonfinite;
    });
    float top = 0;
    bool nonfinite = false;
    for (int b = 0; b < blocks; ++b) {
        top = most[b] > top ? most[b] : top;
        nonfinite = nonfinite || bad[b];
    }
    // When the flag is 0, extent[1] still holds the longest of the finite lengths.
    extent[0] = nonfinite ? 0 : 1;
    extent[1] = top;
    return true;
}

// Scales the field by f and, if affine, adds the affine map's own displacement, which f does not
// scale. T is read only when affine is true.
void finishlevel(const float *u, const float *v, const float *w, Grid g, float f, bool affine,
                 const double T[12], int threads, float *U, float *V, float *W)
{
    if (threads < 1) threads = 1;
    WarpSpec p{};
    p.affine = affine;
    for (int q = 0; q < 12; ++q) p.T[q] = affine ? T[q] : 0;
    const Index n1 = g.n1, n2 = g.n2, plane = n1 * n2;
    const int workers = threads < g.n3 ? threads : g.n3;
    parallelfor(workers, g.n3, [&](int k, int) {
        for (Index j = 0; j < n2; ++j)
            for (Index i = 0; i < n1; ++i) {
                const Index x = Index(k) * plane + j * n1 + i;
                U[x] = u[x] * f;
                V[x] = v[x] * f;
                W[x] = w[x] * f;
                if (affine) {
                    float r, c, s;
                    basepoint(p, i, j, k, r, c, s);
                    // Positions count from 1, so subtracting i + 1 leaves a displacement: r = 5.5
                    // at i = 3 adds 1.5.
                    U[x] = U[x] + (r - static_cast<float>(i + 1));
                    V[x] = V[x] + (c - static_cast<float>(j + 1));
                    W[x] = W[x] + (s - static_cast<float>(k + 1));
                }
            }
    });
}

}  // namespace level
