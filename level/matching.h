#pragma once

// The intensity matching of the warp (internal to the levelwork library).

#include "levelcommon.h"
#include "levelwork.h"

namespace level {
namespace detail {

// It, the residual of the warped volume W against the fixed volume A matched
// to W's intensities by p's local fit over the points inside (M = 1), and 0
// outside; its smoothing on the given path.
bool matchlevel(const float *A, const float *W, const float *M, float *It, Grid g,
                const WarpSpec &p, int threads, Path path);

// G = g(A), g the mean of W over each of p.bins bins of A's values (of
// equal width over A's range over the points inside, M = 1) and linear
// between the bins' centres (constant beyond the outer ones; an empty bin
// takes the value the bins on either side give it): A mapped onto W's
// intensities by any function of its own.
bool mapglobal(const float *A, const float *W, const float *M, Grid g, const WarpSpec &p,
               int threads, float *G);

}  // namespace detail
}  // namespace level
