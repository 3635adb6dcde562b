#include "samplevolume.h"

#include <cmath>
#include <cstdint>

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

}  // namespace

void samplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                  const float *X, const float *Y, const float *Z, float *out,
                  int32_t ptRows, int32_t ptCols, int32_t ptSlices)
{
    if (ptRows <= 0 || ptCols <= 0 || ptSlices <= 0) return;
    const int64_t points = elements(ptRows, ptCols, ptSlices);
    if (points > kMaxIndex) return;
    const int32_t n = static_cast<int32_t>(points);

    if (volRows <= 0 || volCols <= 0 || volSlices <= 0 ||
        elements(volRows, volCols, volSlices) > kMaxIndex) {
        for (int32_t p = 0; p < n; ++p) out[p] = 0.0f;
        return;
    }

    const float by = upperbound(volRows), bx = upperbound(volCols), bz = upperbound(volSlices);
    const int32_t slice = volRows * volCols;

    // Points are independent, so they are visited in memory order.
    for (int32_t p = 0; p < n; ++p) {
        const float cy = Y[p] - 1.0f, cx = X[p] - 1.0f, cz = Z[p] - 1.0f;
        if (!(cy >= 0.0f && cy <= by && cx >= 0.0f && cx <= bx && cz >= 0.0f && cz <= bz)) {
            out[p] = 0.0f;
            continue;
        }
        const int32_t r0 = static_cast<int32_t>(cy);
        const int32_t c0 = static_cast<int32_t>(cx);
        const int32_t s0 = static_cast<int32_t>(cz);
        const float fr = cy - static_cast<float>(r0);
        const float fc = cx - static_cast<float>(c0);
        const float fs = cz - static_cast<float>(s0);
        const float gr = 1.0f - fr, gc = 1.0f - fc, gs = 1.0f - fs;
        const int32_t dr = fr != 0.0f ? 1 : 0;
        const int32_t dc = fc != 0.0f ? volRows : 0;
        const int32_t ds = fs != 0.0f ? slice : 0;

        const float *a = V + (r0 + volRows * c0 + slice * s0);
        const float l00 = gr * a[0] + fr * a[dr];
        const float l10 = gr * a[dc] + fr * a[dr + dc];
        const float l01 = gr * a[ds] + fr * a[dr + ds];
        const float l11 = gr * a[dc + ds] + fr * a[dr + dc + ds];
        const float p0 = gc * l00 + fc * l10;
        const float p1 = gc * l01 + fc * l11;
        out[p] = gs * p0 + fs * p1;
    }
}
