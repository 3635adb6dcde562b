#pragma once

// The derivatives of a volume along its axes, as the motion tensor and the
// rigid step take them, and the half the warp's correction takes too
// (internal to the levelwork library).

#include "levelcommon.h"

namespace level {
namespace detail {

// Differences along one axis of lines of len values (line i at V + i * in):
// fourth-order central ones inside, second-order central ones next to the
// ends and second-order one-sided ones on them; a single line gives 0 and
// two give their difference.

const float c1 = static_cast<float>(-1.0 / 12), c2 = static_cast<float>(8.0 / 12),
            c4 = static_cast<float>(-8.0 / 12), c5 = static_cast<float>(1.0 / 12);
const float half = 0.5f;

// The difference at line i of n, for q in [0, len).
LEVEL_INLINE void derivline(const float *V, Index in, Index n, Index i, float *out, Index len)
{
    const float *x = V + i * in;
    if (n == 1) {
        for (Index q = 0; q < len; ++q) out[q] = 0;
    } else if (n == 2) {
        const float *a = V, *b = V + in;
        for (Index q = 0; q < len; ++q) out[q] = b[q] - a[q];
    } else if (i == 0) {
        const float *b = x + in, *c = x + 2 * in;
        for (Index q = 0; q < len; ++q) out[q] = ((4 * b[q] - 3 * x[q]) - c[q]) * half;
    } else if (i == n - 1) {
        const float *b = x - in, *c = x - 2 * in;
        for (Index q = 0; q < len; ++q) out[q] = ((3 * x[q] - 4 * b[q]) + c[q]) * half;
    } else if (i == 1 || i == n - 2) {
        const float *a = x - in, *b = x + in;
        for (Index q = 0; q < len; ++q) out[q] = (b[q] - a[q]) * half;
    } else {
        const float *m2 = x - 2 * in, *m1 = x - in, *p1 = x + in, *p2 = x + 2 * in;
        for (Index q = 0; q < len; ++q)
            out[q] = ((c1 * p2[q] + c2 * p1[q]) + c4 * m1[q]) + c5 * m2[q];
    }
}

// The same along the first axis of a column of n values.
LEVEL_INLINE void derivcolumn(const float *x, Index n, float *out)
{
    if (n == 1) {
        out[0] = 0;
        return;
    }
    if (n == 2) {
        out[0] = out[1] = x[1] - x[0];
        return;
    }
    for (Index i = 2; i < n - 2; ++i)
        out[i] = ((c1 * x[i + 2] + c2 * x[i + 1]) + c4 * x[i - 1]) + c5 * x[i - 2];
    out[1] = (x[2] - x[0]) * half;
    out[n - 2] = (x[n - 1] - x[n - 3]) * half;
    out[0] = ((4 * x[1] - 3 * x[0]) - x[2]) * half;
    out[n - 1] = ((3 * x[n - 1] - 4 * x[n - 2]) + x[n - 3]) * half;
}

}  // namespace detail
}  // namespace level
