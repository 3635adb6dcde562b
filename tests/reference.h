#pragma once

// Plain, step-by-step transcriptions of the two kernels, kept obviously
// correct rather than fast. Valid only for in-range arguments (finite extents
// whose grid fits in int32, caps below 2^31, volume extents up to 2^24).

#include <cstdint>

#include "relaxsweep.h"

void refrelaxsweep(ChangeSum sum, const float *J11, const float *J12, const float *J13,
                   const float *J14, const float *J22, const float *J23, const float *J24,
                   const float *J33, const float *J34, const float *u, const float *v,
                   const float *w, double maxIterations, double alpha, float *du, float *dv,
                   float *dw, double omega, double nx, double ny, double nz);

// flowlevel's solve in the same plain steps (see relaxrows in relaxsweep.h):
// refrelaxsweep's sweeps, each row's changes (ChangeSum::Double's) summed in
// double in increasing x, the rows added in order (slice by slice) into a
// double total, and the stop after the first sweep whose total / voxels (in
// double) is below 0.001. Returns the sweeps run; rowChange, when given,
// gets the last sweep's row sums, row y of slice z at z * ny + y.
int64_t refrelaxlevel(const float *J11, const float *J12, const float *J13, const float *J14,
                      const float *J22, const float *J23, const float *J24, const float *J33,
                      const float *J34, const float *u, const float *v, const float *w,
                      double maxIterations, double alpha, float *du, float *dv, float *dw,
                      double omega, double nx, double ny, double nz,
                      double *rowChange = nullptr);

void refsamplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                     const float *X, const float *Y, const float *Z, float *out,
                     int32_t ptRows, int32_t ptCols, int32_t ptSlices);
