#pragma once

#include <cstdint>

// Trilinear sampling of a single-precision volume V (volRows x volCols x
// volSlices, column-major) at 1-based points: Y along the rows, X along the
// columns, Z along the slices. out[p] is the sample at (Y[p], X[p], Z[p]) for
// every p below ptRows * ptCols * ptSlices, and nothing beyond is touched.
//
// Invariants that fix the result bit for bit (build with -ffp-contract=off):
//  - A point is inside when 1 <= coordinate <= extent on all three axes, tested
//    in single on the shifted position (coordinate - 1) against the bound
//    (extent - 1). Outside, NaN and infinite coordinates give +0 and read no V.
//  - Integer part by truncation, fraction = position - integer part, both in
//    single. The upper neighbour on an axis is read only when that axis's
//    fraction is non-zero; otherwise the lower voxel stands in for it. So a
//    whole coordinate, even one equal to its extent, reads nothing beyond.
//  - Blends g*lower + f*upper with g = 1 - f: rows first, then columns, then
//    slices, each product rounded on its own (0 * inf gives NaN).
//  - Bounds are the largest float not above extent - 1. Up to 2^24 that is the
//    extent - 1 itself; above, it is rounded down, so no read leaves V.
//
// Nothing is visited when any point extent is 0 or less, or when the point
// arrays would hold 2^31 elements or more. When any volume extent is 0 or less,
// or V would hold 2^31 elements or more, every point is outside and V is not
// read (it may then be null).
void samplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                  const float *X, const float *Y, const float *Z, float *out,
                  int32_t ptRows, int32_t ptCols, int32_t ptSlices);
