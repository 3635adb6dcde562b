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
//    single. The upper neighbour on an axis takes part only when that axis's
//    fraction is non-zero; otherwise the lower voxel stands in for it. So a
//    whole coordinate, even one equal to its extent, needs nothing beyond.
//  - Blends g*lower + f*upper with g = 1 - f: rows first, then columns, then
//    slices, each product rounded on its own (0 * inf gives NaN).
//  - Bounds are the largest float not above extent - 1. Up to 2^24 that is the
//    extent - 1 itself; above, it is rounded down, so no read leaves V.
//
// Nothing is visited when any point extent is 0 or less, or when the point
// arrays would hold 2^31 elements or more. When any volume extent is 0 or less,
// or V would hold 2^31 elements or more, every point is outside and V is not
// read (it may then be null).
//
// Points are independent, so the vector paths sample groups of 4 (SSE2) or 8
// (AVX2) points at once with the same per-point operations; the bits never
// depend on the path. The pair (V[k], V[k+1]) of a row blend is fetched by one
// 64-bit load, whose upper value is dropped when the row fraction is 0. No
// load leaves V: a group in which a pair would reach past the last voxel is
// sampled one point at a time, and lanes of outside points load from a local
// zero pair, never from V. A group whose points are all inside and whose pairs
// at the full column and slice offsets all lie in V loads those four pairs
// through one index per point; an axis with a fraction of 0 then takes its
// lower blend for the upper one, the value loaded for it being dropped.
void samplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                  const float *X, const float *Y, const float *Z, float *out,
                  int32_t ptRows, int32_t ptCols, int32_t ptSlices);

// The instruction-set paths. samplevolume takes the widest one the processor
// runs: AVX2 when the processor and the OS support it, else SSE2 (the x86-64
// baseline). The processor is asked on the first call that needs to know and
// the answer kept (common/cpufeatures.h); a call of fewer than 8 points, one
// AVX2 group, takes SSE2 without asking. Scalar is the one-point-at-a-time
// loop that the vector paths also use for their last points.
enum class SamplePath { Scalar, Sse2, Avx2 };

// Whether this processor runs the path (on x86-64, Scalar and Sse2 always).
bool samplepathavailable(SamplePath path);

// The path samplevolume takes on this processor for 8 points or more.
SamplePath samplepathchosen();

// samplevolume on the given path, for tests and benchmarks. A path this
// processor cannot run is never entered: the call then takes the chosen path.
void samplevolumeon(SamplePath path, const float *V, int32_t volRows, int32_t volCols,
                    int32_t volSlices, const float *X, const float *Y, const float *Z,
                    float *out, int32_t ptRows, int32_t ptCols, int32_t ptSlices);
