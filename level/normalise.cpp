// The normalisation of a pair of volumes and the estimate of a volume's noise
// from its fine-scale energy, with the sums over the blocks of slices they take.

#include <cmath>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"

namespace level {

using namespace detail;

namespace {

// Sum over the blocks of slices of g of part(x0, x1) (a double), the blocks'
// sums added in order.
template <class F>
bool blocksum(Grid g, int threads, F part, double *total)
{
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    Buffer<double> parts(blocks);
    if (!parts) return false;
    parallelfor(threads, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        parts[b] = part(k.x0, k.x1);
    });
    double t = 0;
    for (int b = 0; b < blocks; ++b) t += parts[b];
    *total = t;
    return true;
}

// The one expression of the scaling, for normaliselevel and scalelevel alike.
template <class T>
inline float scaled(T x, double mu, double f)
{
    return static_cast<float>((double(x) - mu) * f);
}

template <class T>
bool normaliseany(const T *I1, const T *I2, Grid g, int threads, float *A, float *B,
                  double scaling[2])
{
    if (threads < 1) threads = 1;
    const double count = 2.0 * double(g.n1) * g.n2 * g.n3;
    double total;
    if (!blocksum(g, threads, [&](Index x0, Index x1) {
            double s = 0;
            for (Index x = x0; x < x1; ++x) s += double(I1[x]);
            for (Index x = x0; x < x1; ++x) s += double(I2[x]);
            return s;
        }, &total))
        return false;
    const double mu = total / count;
    if (!blocksum(g, threads, [&](Index x0, Index x1) {
            double s = 0;
            for (Index x = x0; x < x1; ++x) {
                const double a = double(I1[x]) - mu, b = double(I2[x]) - mu;
                s += a * a + b * b;
            }
            return s;
        }, &total))
        return false;
    const double sd = std::sqrt(total / count);
    const double f = sd > 1e-7 * std::fabs(mu) ? 1 / sd : 0;
    if (scaling) {
        scaling[0] = mu;
        scaling[1] = f;
    }
    const int nb = blockslices(g), blocks = blockcount(g, nb);
    parallelfor(threads, blocks, [&](int b, int) {
        const Block k = blockof(g, nb, b);
        for (Index x = k.x0; x < k.x1; ++x) {
            A[x] = scaled(I1[x], mu, f);
            B[x] = scaled(I2[x], mu, f);
        }
    });
    return true;
}

// The mean absolute mask response of NOISELEVEL, as a deviation.
bool finelevel(const float *V, Grid g, int threads, double *fine)
{
    const Index n1 = g.n1, n2 = g.n2, plane = n1 * n2;
    if (n1 < 3 || n2 < 3) {
        *fine = 0;
        return true;
    }
    double total;
    if (!blocksum(g, threads, [&](Index x0, Index x1) {
            double s = 0;
            for (Index k = x0 / plane; k < x1 / plane; ++k) {
                const float *P = V + k * plane;
                for (Index j = 1; j < n2 - 1; ++j) {
                    const float *a = P + (j - 1) * n1, *b = P + j * n1, *c = P + (j + 1) * n1;
                    for (Index i = 1; i < n1 - 1; ++i) {
                        const float r = ((a[i - 1] + -2.0f * a[i]) + a[i + 1]) +
                                        -2.0f * ((b[i - 1] + -2.0f * b[i]) + b[i + 1]) +
                                        ((c[i - 1] + -2.0f * c[i]) + c[i + 1]);
                        s += std::fabs(double(r));
                    }
                }
            }
            return s;
        }, &total))
        return false;
    const double count = double(n1 - 2) * double(n2 - 2) * g.n3;
    *fine = std::sqrt(3.14159265358979323846 / 2) * (total / count) / 6;
    return true;
}

}  // namespace

bool normaliselevel(const float *I1, const float *I2, Grid g, int threads, float *A, float *B,
                    double scaling[2])
{
    return normaliseany(I1, I2, g, threads, A, B, scaling);
}

bool normaliselevel(const double *I1, const double *I2, Grid g, int threads, float *A, float *B,
                    double scaling[2])
{
    return normaliseany(I1, I2, g, threads, A, B, scaling);
}

void scalelevel(const float *V, int64_t count, double mu, double f, int threads, float *out)
{
    if (threads < 1) threads = 1;
    // Items of 32 k values, as the blocks of the other kernels.
    const Index chunk = Index(1) << 15;
    const Index items = (count + chunk - 1) / chunk;
    const int workers = threads < items ? threads : static_cast<int>(items);
    parallelfor(workers, static_cast<int>(items), [&](int item, int) {
        const Index x0 = Index(item) * chunk, x1 = x0 + chunk < count ? x0 + chunk : count;
        for (Index x = x0; x < x1; ++x) out[x] = scaled(V[x], mu, f);
    });
}

bool noiselevel(const float *V, Grid g, double floor, int threads, double fine[2], Lanes lanes)
{
    if (threads < 1) threads = 1;
    fine[1] = 0.0 / 0.0;
    if (!finelevel(V, g, threads, &fine[0])) return false;
    if (!(fine[0] > floor) || g.n1 < 6 || g.n2 < 6) return true;
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    Buffer<float> H(voxels);
    if (!H || !smoothlevel(V, g, 0.5 * std::sqrt(3.0), threads, H.get(), lanes)) return false;
    // Every other voxel from the first, in place (the halved grid is read
    // ahead of where it is written).
    const Grid h{(g.n1 + 1) / 2, (g.n2 + 1) / 2, (g.n3 + 1) / 2};
    Index to = 0;
    for (Index k = 0; k < g.n3; k += 2)
        for (Index j = 0; j < g.n2; j += 2)
            for (Index i = 0; i < g.n1; i += 2) H[to++] = H[(k * g.n2 + j) * g.n1 + i];
    return finelevel(H.get(), h, threads, &fine[1]);
}

}  // namespace level
