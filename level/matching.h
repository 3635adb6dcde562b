#pragma once

// The intensity matching of the warp (internal to the levelwork library).

#include "levelwork.h"

namespace level {
namespace detail {

// It, the residual of the warped volume W against the fixed volume A matched
// to W's intensities by p's local fit over the points inside (M = 1), and 0
// outside; with the AVX2 build of its smoothing when wide.
bool matchlevel(const float *A, const float *W, const float *M, float *It, Grid g,
                const WarpSpec &p, int threads, bool wide);

}  // namespace detail
}  // namespace level
