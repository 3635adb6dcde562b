#include "samplevolume.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cpufeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define SAMPLEVOLUME_X86 1
#define AVX2_FUNCTION __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define SSE2_INLINE __attribute__((always_inline)) inline
#endif

namespace {

constexpr int64_t kMaxIndex = INT32_MAX;

// Product of three positive extents, or kMaxIndex + 1 when it does not fit.
int64_t elements(int32_t a, int32_t b, int32_t c)
{
    const int64_t ab = static_cast<int64_t>(a) * b;
    if (ab > kMaxIndex) return kMaxIndex + 1;
    const int64_t abc = ab * c;
    return abc > kMaxIndex ? kMaxIndex + 1 : abc;
}

// Largest float not above extent - 1: the float conversion alone can round
// up for extents above 2^24, which would admit a position past the last voxel.
float upperbound(int32_t extent)
{
    const int32_t last = extent - 1;
    float b = static_cast<float>(last);
    if (static_cast<int64_t>(b) > last) b = std::nextafter(b, 0.0f);
    return b;
}

// What every point of one call shares.
struct Grid {
    const float *V;
    int32_t rows, slice, count;  // volRows, volRows * volCols, voxels in V
    float by, bx, bz;            // the inside bounds of the shifted positions
    // The last base index whose four pairs at the full offsets (+0, +rows,
    // +slice, +rows + slice, each with its +1) all lie in V; -1 when none.
    int32_t lastuniform;
};

// One point, step by step; every path gives exactly these bits.
inline float samplepoint(const Grid &g, float y, float x, float z)
{
    const float cy = y - 1.0f, cx = x - 1.0f, cz = z - 1.0f;
    if (!(cy >= 0.0f && cy <= g.by && cx >= 0.0f && cx <= g.bx && cz >= 0.0f && cz <= g.bz))
        return 0.0f;
    const int32_t r0 = static_cast<int32_t>(cy);
    const int32_t c0 = static_cast<int32_t>(cx);
    const int32_t s0 = static_cast<int32_t>(cz);
    const float fr = cy - static_cast<float>(r0);
    const float fc = cx - static_cast<float>(c0);
    const float fs = cz - static_cast<float>(s0);
    const float gr = 1.0f - fr, gc = 1.0f - fc, gs = 1.0f - fs;
    const int32_t dr = fr != 0.0f ? 1 : 0;
    const int32_t dc = fc != 0.0f ? g.rows : 0;
    const int32_t ds = fs != 0.0f ? g.slice : 0;

    const float *a = g.V + (r0 + g.rows * c0 + g.slice * s0);
    const float l00 = gr * a[0] + fr * a[dr];
    const float l10 = gr * a[dc] + fr * a[dr + dc];
    const float l01 = gr * a[ds] + fr * a[dr + ds];
    const float l11 = gr * a[dc + ds] + fr * a[dr + dc + ds];
    const float p0 = gc * l00 + fc * l10;
    const float p1 = gc * l01 + fc * l11;
    return gs * p0 + fs * p1;
}

void samplescalar(const Grid g, const float *X, const float *Y, const float *Z, float *out,
                  int32_t begin, int32_t end)
{
    for (int32_t p = begin; p < end; ++p) out[p] = samplepoint(g, Y[p], X[p], Z[p]);
}

#ifdef SAMPLEVOLUME_X86

// Where the points of a group sample one stretch of rows (first to last lane
// fewer than kStretch voxels apart, as on a resampled grid), the points that
// follow will mostly sample the rows that follow: a group that loads its
// pairs through one index per lane then asks the cache for the four rows
// kAhead voxels further on, as long as they lie in V. Points spread at random
// ask for nothing. Only a hint: the bits do not depend on it.
constexpr int32_t kAhead = 160, kStretch = 64;

SSE2_INLINE void prefetchahead(const Grid &g, size_t first, size_t last)
{
    if (last - first >= kStretch || static_cast<int64_t>(last) + kAhead > g.lastuniform) return;
    const float *a = g.V + last + kAhead;
    _mm_prefetch(reinterpret_cast<const char *>(a), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(a + g.rows), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(a + g.slice), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(a + g.rows + g.slice), _MM_HINT_T0);
}

// The vector paths, W points per group. Per group: shift, test, split and
// blend exactly as samplepoint does, lane by lane. Outside lanes are set to
// position 0 before the split, so their indices are 0, and they load from a
// local zero pair; their result is masked to +0 at the end. A group with no
// inside lane stores zeros; a group where an inside lane's last pair would
// start at the last voxel of V (the pair would read one past it) is sampled
// by samplepoint instead.

// Low 32 bits of a * b per lane (b the same in every lane), from SSE2's
// 32 x 32 -> 64-bit products of the even and the odd lanes.
SSE2_INLINE __m128i mullo(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), b);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

SSE2_INLINE __m128 select(__m128 mask, __m128 a, __m128 b)  // mask ? a : b
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

SSE2_INLINE __m128 blend(__m128 g, __m128 lower, __m128 f, __m128 upper)
{
    return _mm_add_ps(_mm_mul_ps(g, lower), _mm_mul_ps(f, upper));
}

// The pairs at src[l] + k[l] of four lanes, split into lower and upper values.
SSE2_INLINE void pairs4(const float *const *src, const int32_t *k, __m128 &lo, __m128 &hi)
{
    __m128 a = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src[0] + k[0])));
    __m128 b = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src[2] + k[2])));
    a = _mm_loadh_pi(a, reinterpret_cast<const __m64 *>(src[1] + k[1]));
    b = _mm_loadh_pi(b, reinterpret_cast<const __m64 *>(src[3] + k[3]));
    lo = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    hi = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// Four lanes' indices, in general-purpose registers once inlined.
struct Lanes4 {
    size_t i[4];
};

SSE2_INLINE Lanes4 lanes4(__m128i k)
{
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(k));
    const uint64_t b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(k, k)));
    return {{static_cast<uint32_t>(a), a >> 32, static_cast<uint32_t>(b), b >> 32}};
}

// Row blends of four lanes from the pairs at base + k[l].
SSE2_INLINE __m128 rowblendat4(const float *base, const Lanes4 &k, __m128 gr, __m128 fr,
                               __m128 hasr)
{
    __m128 a = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(base + k.i[0])));
    __m128 b = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(base + k.i[2])));
    a = _mm_loadh_pi(a, reinterpret_cast<const __m64 *>(base + k.i[1]));
    b = _mm_loadh_pi(b, reinterpret_cast<const __m64 *>(base + k.i[3]));
    const __m128 lo = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 hi = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return blend(gr, lo, fr, select(hasr, hi, lo));
}

void samplesse2(const Grid g, const float *X, const float *Y, const float *Z, float *out,
                int32_t n)
{
    const float zeros[2] = {0.0f, 0.0f};
    const float *const pick[2] = {zeros, g.V};
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const __m128 by = _mm_set1_ps(g.by), bx = _mm_set1_ps(g.bx), bz = _mm_set1_ps(g.bz);
    const __m128i rows = _mm_set1_epi32(g.rows), slice = _mm_set1_epi32(g.slice);
    const __m128i lastpair = _mm_set1_epi32(g.count - 2);  // last index a pair may start at
    const bool uniform = g.lastuniform >= 0;
    const __m128i lastuniform = _mm_set1_epi32(g.lastuniform);

    int32_t p = 0;
    for (; p + 4 <= n; p += 4) {
        __m128 cy = _mm_sub_ps(_mm_loadu_ps(Y + p), one);
        __m128 cx = _mm_sub_ps(_mm_loadu_ps(X + p), one);
        __m128 cz = _mm_sub_ps(_mm_loadu_ps(Z + p), one);
        const __m128 in = _mm_and_ps(
            _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(cy, zero), _mm_cmple_ps(cy, by)),
                       _mm_and_ps(_mm_cmpge_ps(cx, zero), _mm_cmple_ps(cx, bx))),
            _mm_and_ps(_mm_cmpge_ps(cz, zero), _mm_cmple_ps(cz, bz)));
        const int m = _mm_movemask_ps(in);
        if (m == 0) {
            _mm_storeu_ps(out + p, zero);
            continue;
        }
        cy = _mm_and_ps(cy, in);
        cx = _mm_and_ps(cx, in);
        cz = _mm_and_ps(cz, in);
        const __m128i r0 = _mm_cvttps_epi32(cy), c0 = _mm_cvttps_epi32(cx),
                      s0 = _mm_cvttps_epi32(cz);
        const __m128 fr = _mm_sub_ps(cy, _mm_cvtepi32_ps(r0));
        const __m128 fc = _mm_sub_ps(cx, _mm_cvtepi32_ps(c0));
        const __m128 fs = _mm_sub_ps(cz, _mm_cvtepi32_ps(s0));
        const __m128 gr = _mm_sub_ps(one, fr), gc = _mm_sub_ps(one, fc), gs = _mm_sub_ps(one, fs);
        const __m128 hasr = _mm_cmpneq_ps(fr, zero);
        const __m128 hasc = _mm_cmpneq_ps(fc, zero);
        const __m128 hass = _mm_cmpneq_ps(fs, zero);

        const __m128i k00 = _mm_add_epi32(r0, _mm_add_epi32(mullo(c0, rows), mullo(s0, slice)));
        if (m == 0xf && uniform &&
            !_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(k00, lastuniform)))) {
            // As in the AVX2 path: one index per lane for all four pairs.
            const Lanes4 k = lanes4(k00);
            prefetchahead(g, k.i[0], k.i[3]);
            const __m128 l00 = rowblendat4(g.V, k, gr, fr, hasr);
            const __m128 l10 = rowblendat4(g.V + g.rows, k, gr, fr, hasr);
            const __m128 l01 = rowblendat4(g.V + g.slice, k, gr, fr, hasr);
            const __m128 l11 = rowblendat4(g.V + g.rows + g.slice, k, gr, fr, hasr);
            const __m128 p0 = blend(gc, l00, fc, select(hasc, l10, l00));
            const __m128 p1 = select(hass, blend(gc, l01, fc, select(hasc, l11, l01)), p0);
            _mm_storeu_ps(out + p, blend(gs, p0, fs, p1));
            continue;
        }
        const __m128i dc = _mm_and_si128(_mm_castps_si128(hasc), rows);
        const __m128i ds = _mm_and_si128(_mm_castps_si128(hass), slice);
        const __m128i k10 = _mm_add_epi32(k00, dc), k01 = _mm_add_epi32(k00, ds);
        const __m128i k11 = _mm_add_epi32(k10, ds);
        if (_mm_movemask_ps(_mm_and_ps(in, _mm_castsi128_ps(_mm_cmpgt_epi32(k11, lastpair))))) {
            samplescalar(g, X, Y, Z, out, p, p + 4);
            continue;
        }
        int32_t k[4][4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(k[0]), k00);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(k[1]), k10);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(k[2]), k01);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(k[3]), k11);
        const float *const src[4] = {pick[m & 1], pick[(m >> 1) & 1], pick[(m >> 2) & 1],
                                     pick[(m >> 3) & 1]};

        __m128 l[4];
        for (int c = 0; c < 4; ++c) {
            __m128 lo, hi;
            pairs4(src, k[c], lo, hi);
            l[c] = blend(gr, lo, fr, select(hasr, hi, lo));
        }
        const __m128 p0 = blend(gc, l[0], fc, l[1]);
        const __m128 p1 = blend(gc, l[2], fc, l[3]);
        _mm_storeu_ps(out + p, _mm_and_ps(blend(gs, p0, fs, p1), in));
    }
    samplescalar(g, X, Y, Z, out, p, n);
}

AVX2_INLINE __m256 select8(__m256 mask, __m256 a, __m256 b)  // mask ? a : b
{
    return _mm256_blendv_ps(b, a, mask);
}

AVX2_INLINE __m256 blend8(__m256 g, __m256 lower, __m256 f, __m256 upper)
{
    return _mm256_add_ps(_mm256_mul_ps(g, lower), _mm256_mul_ps(f, upper));
}

// The pairs at two addresses, the lanes of a.
AVX2_INLINE __m128 pair2(__m128i a)
{
    const float *p = reinterpret_cast<const float *>(static_cast<uintptr_t>(_mm_cvtsi128_si64(a)));
    const float *q = reinterpret_cast<const float *>(static_cast<uintptr_t>(_mm_extract_epi64(a, 1)));
    const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    return _mm_loadh_pi(v, reinterpret_cast<const __m64 *>(q));
}

// Addresses of four lanes' pairs: V + k where the lane is inside, else the
// zero pair.
AVX2_INLINE __m256i addresses4(__m128i k, __m256i v, __m256i zeros, __m256i in)
{
    const __m256i a = _mm256_add_epi64(v, _mm256_slli_epi64(_mm256_cvtepi32_epi64(k), 2));
    return _mm256_blendv_epi8(zeros, a, in);
}

// The pairs of eight lanes at indices k, split into lower and upper values.
AVX2_INLINE void pairs8(__m256i k, __m256i v, __m256i zeros, __m256i in03, __m256i in47,
                        __m256 &lo, __m256 &hi)
{
    const __m256i a03 = addresses4(_mm256_castsi256_si128(k), v, zeros, in03);
    const __m256i a47 = addresses4(_mm256_extracti128_si256(k, 1), v, zeros, in47);
    const __m128 q0 = pair2(_mm256_castsi256_si128(a03));
    const __m128 q1 = pair2(_mm256_extracti128_si256(a03, 1));
    const __m128 q2 = pair2(_mm256_castsi256_si128(a47));
    const __m128 q3 = pair2(_mm256_extracti128_si256(a47, 1));
    const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(q0), q2, 1);
    const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(q1), q3, 1);
    lo = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    hi = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

AVX2_INLINE __m256 rowblend8(__m256i k, __m256i v, __m256i zeros, __m256i in03, __m256i in47,
                             __m256 gr, __m256 fr, __m256 hasr)
{
    __m256 lo, hi;
    pairs8(k, v, zeros, in03, in47, lo, hi);
    return blend8(gr, lo, fr, select8(hasr, hi, lo));
}

// The pairs at base + i and base + j.
AVX2_INLINE __m128 pairat(const float *base, size_t i, size_t j)
{
    const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(base + i)));
    return _mm_loadh_pi(v, reinterpret_cast<const __m64 *>(base + j));
}

// Eight lanes' indices, in general-purpose registers once inlined.
struct Lanes8 {
    size_t i[8];
};

AVX2_INLINE Lanes8 lanes8(__m256i k)
{
    const __m128i lo = _mm256_castsi256_si128(k), hi = _mm256_extracti128_si256(k, 1);
    const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(lo));
    const uint64_t b = static_cast<uint64_t>(_mm_extract_epi64(lo, 1));
    const uint64_t c = static_cast<uint64_t>(_mm_cvtsi128_si64(hi));
    const uint64_t d = static_cast<uint64_t>(_mm_extract_epi64(hi, 1));
    return {{static_cast<uint32_t>(a), a >> 32, static_cast<uint32_t>(b), b >> 32,
             static_cast<uint32_t>(c), c >> 32, static_cast<uint32_t>(d), d >> 32}};
}

// Row blends of eight lanes from the pairs at base + k[l].
AVX2_INLINE __m256 rowblendat(const float *base, const Lanes8 &k, __m256 gr, __m256 fr,
                              __m256 hasr)
{
    const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(pairat(base, k.i[0], k.i[1])),
                                          pairat(base, k.i[4], k.i[5]), 1);
    const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(pairat(base, k.i[2], k.i[3])),
                                          pairat(base, k.i[6], k.i[7]), 1);
    const __m256 lo = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 hi = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return blend8(gr, lo, fr, select8(hasr, hi, lo));
}

AVX2_FUNCTION void sampleavx2(const Grid g, const float *X, const float *Y, const float *Z,
                              float *out, int32_t n)
{
    const float zeropair[2] = {0.0f, 0.0f};
    const __m256i v = _mm256_set1_epi64x(static_cast<int64_t>(reinterpret_cast<uintptr_t>(g.V)));
    const __m256i zeros =
        _mm256_set1_epi64x(static_cast<int64_t>(reinterpret_cast<uintptr_t>(zeropair)));
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 by = _mm256_set1_ps(g.by), bx = _mm256_set1_ps(g.bx), bz = _mm256_set1_ps(g.bz);
    const __m256i rows = _mm256_set1_epi32(g.rows), slice = _mm256_set1_epi32(g.slice);
    const __m256i lastpair = _mm256_set1_epi32(g.count - 2);
    const bool uniform = g.lastuniform >= 0;
    const __m256i lastuniform = _mm256_set1_epi32(g.lastuniform);

    int32_t p = 0;
    for (; p + 8 <= n; p += 8) {
        __m256 cy = _mm256_sub_ps(_mm256_loadu_ps(Y + p), one);
        __m256 cx = _mm256_sub_ps(_mm256_loadu_ps(X + p), one);
        __m256 cz = _mm256_sub_ps(_mm256_loadu_ps(Z + p), one);
        const __m256 in = _mm256_and_ps(
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(cy, zero, _CMP_GE_OQ),
                                        _mm256_cmp_ps(cy, by, _CMP_LE_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(cx, zero, _CMP_GE_OQ),
                                        _mm256_cmp_ps(cx, bx, _CMP_LE_OQ))),
            _mm256_and_ps(_mm256_cmp_ps(cz, zero, _CMP_GE_OQ), _mm256_cmp_ps(cz, bz, _CMP_LE_OQ)));
        const int m = _mm256_movemask_ps(in);
        if (m == 0) {
            _mm256_storeu_ps(out + p, zero);
            continue;
        }
        cy = _mm256_and_ps(cy, in);
        cx = _mm256_and_ps(cx, in);
        cz = _mm256_and_ps(cz, in);
        const __m256i r0 = _mm256_cvttps_epi32(cy), c0 = _mm256_cvttps_epi32(cx),
                      s0 = _mm256_cvttps_epi32(cz);
        const __m256 fr = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(r0));
        const __m256 fc = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(c0));
        const __m256 fs = _mm256_sub_ps(cz, _mm256_cvtepi32_ps(s0));
        const __m256 gr = _mm256_sub_ps(one, fr), gc = _mm256_sub_ps(one, fc),
                     gs = _mm256_sub_ps(one, fs);
        const __m256 hasr = _mm256_cmp_ps(fr, zero, _CMP_NEQ_UQ);
        const __m256 hasc = _mm256_cmp_ps(fc, zero, _CMP_NEQ_UQ);
        const __m256 hass = _mm256_cmp_ps(fs, zero, _CMP_NEQ_UQ);

        const __m256i k00 = _mm256_add_epi32(
            r0, _mm256_add_epi32(_mm256_mullo_epi32(c0, rows), _mm256_mullo_epi32(s0, slice)));
        if (m == 0xff && uniform &&
            !_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(k00, lastuniform)))) {
            // Every lane inside, with room for all four pairs at their full
            // offsets: one index per lane addresses them all. An axis whose
            // fraction is 0 takes the lower blend in place of the upper one,
            // as the one-point rule does; the upper one read is discarded.
            const Lanes8 k = lanes8(k00);
            prefetchahead(g, k.i[0], k.i[7]);
            const __m256 l00 = rowblendat(g.V, k, gr, fr, hasr);
            const __m256 l10 = rowblendat(g.V + g.rows, k, gr, fr, hasr);
            const __m256 l01 = rowblendat(g.V + g.slice, k, gr, fr, hasr);
            const __m256 l11 = rowblendat(g.V + g.rows + g.slice, k, gr, fr, hasr);
            const __m256 p0 = blend8(gc, l00, fc, select8(hasc, l10, l00));
            const __m256 p1 = select8(hass, blend8(gc, l01, fc, select8(hasc, l11, l01)), p0);
            _mm256_storeu_ps(out + p, blend8(gs, p0, fs, p1));
            continue;
        }
        const __m256i dc = _mm256_and_si256(_mm256_castps_si256(hasc), rows);
        const __m256i ds = _mm256_and_si256(_mm256_castps_si256(hass), slice);
        const __m256i k10 = _mm256_add_epi32(k00, dc), k01 = _mm256_add_epi32(k00, ds);
        const __m256i k11 = _mm256_add_epi32(k10, ds);
        if (_mm256_movemask_ps(
                _mm256_and_ps(in, _mm256_castsi256_ps(_mm256_cmpgt_epi32(k11, lastpair))))) {
            samplescalar(g, X, Y, Z, out, p, p + 8);
            continue;
        }
        const __m256i inbits = _mm256_castps_si256(in);
        const __m256i in03 = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(inbits));
        const __m256i in47 = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(inbits, 1));
        const __m256 l00 = rowblend8(k00, v, zeros, in03, in47, gr, fr, hasr);
        const __m256 l10 = rowblend8(k10, v, zeros, in03, in47, gr, fr, hasr);
        const __m256 l01 = rowblend8(k01, v, zeros, in03, in47, gr, fr, hasr);
        const __m256 l11 = rowblend8(k11, v, zeros, in03, in47, gr, fr, hasr);
        const __m256 p0 = blend8(gc, l00, fc, l10);
        const __m256 p1 = blend8(gc, l01, fc, l11);
        _mm256_storeu_ps(out + p, _mm256_and_ps(blend8(gs, p0, fs, p1), in));
    }
    samplescalar(g, X, Y, Z, out, p, n);
}

#endif  // SAMPLEVOLUME_X86

bool available(SamplePath path)
{
    switch (path) {
    case SamplePath::Scalar: return true;
#ifdef SAMPLEVOLUME_X86
    case SamplePath::Sse2: return true;
    case SamplePath::Avx2: return cpuhasavx2();
#endif
    default: return false;
    }
}

// Points in one group of the AVX2 path.
constexpr int64_t kAvx2Group = 8;

// The path that needs no question to the processor.
SamplePath baseline()
{
#ifdef SAMPLEVOLUME_X86
    return SamplePath::Sse2;
#else
    return SamplePath::Scalar;
#endif
}

SamplePath chosen()
{
#ifdef SAMPLEVOLUME_X86
    return cpuhasavx2() ? SamplePath::Avx2 : SamplePath::Sse2;
#else
    return SamplePath::Scalar;
#endif
}

// path must be one this processor runs.
void run(SamplePath path, const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
         const float *X, const float *Y, const float *Z, float *out, int32_t ptRows,
         int32_t ptCols, int32_t ptSlices)
{
    if (ptRows <= 0 || ptCols <= 0 || ptSlices <= 0) return;
    const int64_t points = elements(ptRows, ptCols, ptSlices);
    if (points > kMaxIndex) return;
    const int32_t n = static_cast<int32_t>(points);

    if (volRows <= 0 || volCols <= 0 || volSlices <= 0) {
        for (int32_t p = 0; p < n; ++p) out[p] = 0.0f;
        return;
    }
    const int64_t voxels = elements(volRows, volCols, volSlices);
    if (voxels > kMaxIndex) {
        for (int32_t p = 0; p < n; ++p) out[p] = 0.0f;
        return;
    }

    const Grid g{V,
                 volRows,
                 volRows * volCols,
                 static_cast<int32_t>(voxels),
                 upperbound(volRows),
                 upperbound(volCols),
                 upperbound(volSlices),
                 static_cast<int32_t>(std::max<int64_t>(
                     -1, voxels - 2 - volRows - static_cast<int64_t>(volRows) * volCols))};
    switch (path) {
#ifdef SAMPLEVOLUME_X86
    case SamplePath::Avx2: sampleavx2(g, X, Y, Z, out, n); break;
    case SamplePath::Sse2: samplesse2(g, X, Y, Z, out, n); break;
#endif
    default: samplescalar(g, X, Y, Z, out, 0, n); break;
    }
}

}  // namespace

bool samplepathavailable(SamplePath path) { return available(path); }

SamplePath samplepathchosen() { return chosen(); }

void samplevolumeon(SamplePath path, const float *V, int32_t volRows, int32_t volCols,
                    int32_t volSlices, const float *X, const float *Y, const float *Z,
                    float *out, int32_t ptRows, int32_t ptCols, int32_t ptSlices)
{
    run(available(path) ? path : chosen(), V, volRows, volCols, volSlices, X, Y, Z, out, ptRows,
        ptCols, ptSlices);
}

void samplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                  const float *X, const float *Y, const float *Z, float *out,
                  int32_t ptRows, int32_t ptCols, int32_t ptSlices)
{
    // Fewer points than one group of the AVX2 path would all be sampled one
    // at a time there: such a call does not ask the processor, and takes the
    // path that every x86-64 runs.
    const SamplePath path = elements(ptRows, ptCols, ptSlices) < kAvx2Group ? baseline() : chosen();
    run(path, V, volRows, volCols, volSlices, X, Y, Z, out, ptRows, ptCols, ptSlices);
}
