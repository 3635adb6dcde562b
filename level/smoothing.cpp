// The separable Gaussian: its kernels, the convolutions along lines and
// columns (built once per path from smoothlanes.inc), the smoothing of whole
// fields and smoothlevel.

#include "smoothing.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "levelcommon.h"
#include "levelwork.h"
#include "parallel.h"

#if defined(FLOWMEX_OLD_GLIBC_SYMBOLS)
// glibc 2.29 gave exp a new version; the old one, which every glibc keeps,
// lets the module load on hosts with an older glibc.
__asm__(".symver exp, exp@GLIBC_2.2.5");
#endif

namespace level {

using namespace detail;

namespace {

bool makeaxis(Axis &a, int32_t n, double sigma)
{
    a.on = n > 1 && sigma > 0;
    if (!a.on) return true;
    // Taps more than n - 1 away never meet a voxel; the kernel is normalised
    // over all of them all the same.
    const double full = std::ceil(3 * sigma);
    a.r = full < n ? static_cast<int>(full) : n;
    const int r = a.r;
    // The centre tap is exp(0) = 1, taken as such: for a sigma whose 2 sigma^2
    // underflows to 0 (below about 1.5e-162), -0 / 0 would make it NaN, and
    // every tap with it; the others are then exp(-inf) = 0, no smoothing.
    const auto tap = [&](double t) { return t == 0 ? 1.0 : std::exp(-t * t / (2 * sigma * sigma)); };
    double total = 0;
    for (double t = -full; t <= full; ++t) total += tap(t);
    if (!a.kernel.allocate(2 * r + 1) || !a.mass.allocate(n)) return false;
    for (int t = -r; t <= r; ++t) a.kernel[t + r] = static_cast<float>(tap(t) / total);
    for (int32_t i = 0; i < n; ++i) {
        double m = 0;
        for (int t = -r; t <= r; ++t)
            if (i - t >= 0 && i - t < n) m += double(a.kernel[t + r]);
        a.mass[i] = static_cast<float>(1 / m);
    }
    return true;
}

// The convolutions below give, at position i of a line of values x with
// zeros beyond its ends,
//   out_i = k_0 x_i + sum over t = 1..r, in that order, of k_t (x_{i-t} + x_{i+t}),
// the kernel being symmetric. Several positions at a time in vector registers
// (GCC's and clang's vector types: 4 lanes of SSE2, or 8 of AVX2 where the
// processor has it), the last ones one at a time with the same operations,
// so the bits are the same on either path.

typedef float v4 __attribute__((vector_size(16)));
typedef float v8 __attribute__((vector_size(32)));

template <class V>
LEVEL_INLINE V loadv(const float *p)
{
    V x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

template <class V>
LEVEL_INLINE void storev(float *p, V x)
{
    std::memcpy(p, &x, sizeof x);
}

template <class V>
LEVEL_INLINE V splatv(float k)
{
    return V{} + k;
}

// Line i of n lines of len values (line i at V + i * in) convolved across
// the lines into o. zero holds len zeros, which stand in for the lines
// beyond the ends.
template <class V, bool inside>
LEVEL_INLINE void convline(const float *X, Index in, float *o, Index i, Index n, Index len, int r,
                           const float *k, const float *zero)
{
    constexpr Index w = sizeof(V) / sizeof(float);
    const float *x = X + i * in;
    auto lo = [&](int t) { return inside || i - t >= 0 ? x - t * in : zero; };
    auto hi = [&](int t) { return inside || i + t < n ? x + t * in : zero; };
    const V k0 = splatv<V>(k[0]);
    Index q = 0;
    for (; q + 4 * w <= len; q += 4 * w) {
        V a0 = k0 * loadv<V>(x + q), a1 = k0 * loadv<V>(x + q + w),
          a2 = k0 * loadv<V>(x + q + 2 * w), a3 = k0 * loadv<V>(x + q + 3 * w);
        for (int t = 1; t <= r; ++t) {
            const float *l = lo(t) + q, *h = hi(t) + q;
            const V kt = splatv<V>(k[t]);
            a0 = a0 + kt * (loadv<V>(l) + loadv<V>(h));
            a1 = a1 + kt * (loadv<V>(l + w) + loadv<V>(h + w));
            a2 = a2 + kt * (loadv<V>(l + 2 * w) + loadv<V>(h + 2 * w));
            a3 = a3 + kt * (loadv<V>(l + 3 * w) + loadv<V>(h + 3 * w));
        }
        storev(o + q, a0);
        storev(o + q + w, a1);
        storev(o + q + 2 * w, a2);
        storev(o + q + 3 * w, a3);
    }
    for (; q + w <= len; q += w) {
        V acc = k0 * loadv<V>(x + q);
        for (int t = 1; t <= r; ++t)
            acc = acc + splatv<V>(k[t]) * (loadv<V>(lo(t) + q) + loadv<V>(hi(t) + q));
        storev(o + q, acc);
    }
    for (; q < len; ++q) {
        float acc = k[0] * x[q];
        for (int t = 1; t <= r; ++t) acc = acc + k[t] * (lo(t)[q] + hi(t)[q]);
        o[q] = acc;
    }
}

// The convolutions of each path (lanepaths.h), by Path.
#define LEVEL_LANES "smoothlanes.inc"
#include "lanepaths.h"

}  // namespace

namespace detail {

struct Convolutions {
    decltype(&sse2::convacross) across;
    decltype(&sse2::convcolumns) columns;
};

}  // namespace detail

namespace {

constexpr Convolutions kConvolutions[2] = {{sse2::convacross, sse2::convcolumns},
                                           {avx2::convacross, avx2::convcolumns}};

// n lines of len values (line i at X + i * in) convolved across the lines
// into out (line i at out + i * to; no alias of X).
void convacross(const float *X, Index in, float *out, Index to, Index n, Index len, const Axis &a,
                const float *zero, const Smoother &s)
{
    const float *k = a.kernel.get() + a.r;  // k[t], t = 0..r
    s.conv->across(X, in, out, to, n, len, a.r, k, zero);
}

// X's columns (n1 contiguous values each) convolved along themselves, in place.
void convcolumns(float *X, Index n1, Index columns, const Axis &a, float *pad, const Smoother &s)
{
    const float *k = a.kernel.get() + a.r;
    s.conv->columns(X, n1, columns, a.r, k, pad);
}

}  // namespace

namespace detail {

bool makesmoother(Smoother &s, Grid g, const double sigma[3], Path path)
{
    s.conv = &onpath(kConvolutions, path);
    const int32_t n[3] = {g.n1, g.n2, g.n3};
    for (int d = 0; d < 3; ++d)
        if (!makeaxis(s.axis[d], n[d], sigma[d])) return false;
    if (s.axis[2].on) {
        const int half = g.n3 / 2;
        s.ends = s.axis[2].r < half ? s.axis[2].r : half;
    }
    return true;
}

void smoothplane(float *V, Index ns, Grid g, const Smoother &s, PlaneScratch &w)
{
    const Index n1 = g.n1, n2 = g.n2, plane = n1 * n2;
    const Axis &a1 = s.axis[0], &a2 = s.axis[1];
    if (!a1.on && !a2.on) return;
    for (Index k = 0; k < ns; ++k) {
        float *P = V + k * plane;
        if (a1.on) convcolumns(P, n1, n2, a1, w.pad.get(), s);
        // The result of the last convolution, then renormalised into P.
        const float *src = P;
        if (a2.on) {
            convacross(P, n1, w.slice.get(), n1, n2, n1, a2, w.zero.get(), s);
            src = w.slice.get();
        }
        for (Index j = 0; j < n2; ++j) {
            const float m2 = a2.on ? a2.mass[j] : 1.0f;
            const float *from = src + j * n1;
            float *col = P + j * n1;
            if (a1.on) {
                const float *m1 = a1.mass.get();
                for (Index i = 0; i < n1; ++i) col[i] = from[i] * (m1[i] * m2);
            } else {
                for (Index i = 0; i < n1; ++i) col[i] = from[i] * m2;
            }
        }
    }
}

// The voxels of a plane that smoothslices takes at a time.
constexpr Index kChunk = 512;

bool smoothslices(float *const *fields, int count, Grid g, const Smoother &s, int threads)
{
    const Axis &a3 = s.axis[2];
    if (!a3.on) return true;
    const Index plane = Index(g.n1) * g.n2, n3 = g.n3;
    const int chunks = static_cast<int>((plane + kChunk - 1) / kChunk);
    const int items = chunks * count;
    const int workers = threads < items ? threads : items;
    Buffer<float> scratch(Index(workers) * kChunk * n3), zero(kChunk);
    if (!scratch || !zero) return false;
    for (Index i = 0; i < kChunk; ++i) zero[i] = 0;
    const int e = s.ends;
    parallelfor(workers, items, [&](int item, int worker) {
        float *tmp = scratch.get() + Index(worker) * kChunk * n3;
        const int q = item / chunks;
        const Index first = Index(item % chunks) * kChunk;
        const Index len = plane - first < kChunk ? plane - first : kChunk;
        float *F = fields[q] + first;
        convacross(F, plane, tmp, len, n3, len, a3, zero.get(), s);
        for (Index k = 0; k < n3; ++k) {
            float *dst = F + k * plane;
            const float *src = tmp + k * len;
            if (k < e || k >= n3 - e) {
                const float m = a3.mass[k];
                for (Index i = 0; i < len; ++i) dst[i] = src[i] * m;
            } else {
                std::memcpy(dst, src, static_cast<size_t>(len) * sizeof(float));
            }
        }
    });
    return true;
}

bool smoothfields(float *const *fields, int count, Grid g, const Smoother &s, int threads)
{
    const int nb = blockslices(g), blocks = blockcount(g, nb), items = count * blocks;
    const int workers = threads < items ? threads : items;
    const PerWorker<PlaneScratch> ps(workers, g, s);
    if (!ps.ok()) return false;
    const Index plane = Index(g.n1) * g.n2;
    parallelfor(workers, items, [&](int item, int worker) {
        const Block k = blockof(g, nb, item % blocks);
        smoothplane(fields[item / blocks] + k.s0 * plane, k.s1 - k.s0, g, s, ps[worker]);
    });
    return smoothslices(fields, count, g, s, threads);
}

}  // namespace detail

bool smoothlevel(const float *V, Grid g, double sigma, int threads, float *out, Lanes lanes)
{
    if (threads < 1) threads = 1;
    const Index voxels = Index(g.n1) * g.n2 * g.n3;
    if (out != V) std::memcpy(out, V, static_cast<size_t>(voxels) * sizeof(float));
    const double s[3] = {sigma, sigma, sigma};
    Smoother sm;
    return makesmoother(sm, g, s, pathfor(lanes)) && smoothfields(&out, 1, g, sm, threads);
}

}  // namespace level
