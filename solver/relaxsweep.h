#pragma once

#include <cstdint>

// Pointwise successive over-relaxation of the coupled 3x3 system
//
//     J * d + j = alpha * Laplacian(f + d)
//
// per voxel of an nx x ny x nz single-precision grid (column-major, x fastest),
// for the increment d = (du, dv, dw) of the field f = (u, v, w). J is symmetric
// with rows (J11 J12 J13), (J12 J22 J23), (J13 J23 J33); j = (J14, J24, J34).
//
// Invariants that fix the result bit for bit (build with -ffp-contract=off):
//  - Extents are truncated toward zero. An extent that is zero, negative, NaN or
//    outside the int32 range visits no voxel, and so does a grid whose slice
//    size or voxel count does not fit in int32. Such a call returns at once.
//  - Sweeps visit z, then y, then x (innermost), in place: neighbours x-1, y-1
//    and z-1 already carry this sweep's increments. Neighbour totals are
//    single(f + d) taken in the order x-1, y-1, x+1, y+1, z-1, z+1; a neighbour
//    outside the grid is replaced by the voxel's own total (before its update).
//  - Laplacian sum and the -6*f centre term in single; times alpha in double,
//    rounded to single. Diagonal single(J + 6*alpha) in double. Residuals in
//    single, left to right. New value single(old*(1-omega) + (omega/diag)*res)
//    in double. du, then dv (seeing new du), then dw (seeing new du, dv).
//  - The voxel change sqrt((ddu^2 + ddv^2) + ddw^2) is summed into the sweep
//    total in double (ChangeSum::Double, the Linux build) or in single
//    (ChangeSum::Single, the Windows build); see ChangeSum.
//  - After the change is counted, a NaN increment is set to +0; infinities stay.
//  - The sweep mean single(total / single(voxels)) stops the solve when
//    double(mean) < 0.001. A NaN mean never stops it.
//  - Sweeps run while maxIterations > s for s = 0, 1, 2, ...: none for a cap of
//    0, negative or NaN, ceil(cap) for a positive cap. The counter is 64-bit, so
//    a cap beyond the int32 range (+infinity included) never overflows it: such
//    a cap sweeps until the stop test passes, which with a NaN in the inputs is
//    never. Callers that cannot afford that must bound the cap themselves.
//
// Every array holds at least nx*ny*nz elements; only those are read or written.
// du, dv, dw hold the starting increments on entry and the result on return.
//
// Paths. Besides the plain voxel-by-voxel sweep there are lane paths for
// x86-64 (SSE2, 4 lanes, always there; AVX2, 8 lanes, when the processor and
// the OS run it), chosen at every call from the grid and the processor's
// capability (cpuid and xgetbv, asked on the first call whose grid the AVX2
// path covers and then kept for the process; no setting chooses a path).
// They visit W rows of a slice together (W = 4 or 8), each lane one row
// lagging one voxel behind the row before it: every voxel is still visited
// after its x-1, y-1, z-1 neighbours and before its x+1, y+1, z+1 ones, so it
// reads exactly the values of the sequential order and computes the same bits.
// The only order-dependent quantity left is the sweep total, rounded after
// every addition: the changes of a block of rows wait in a change buffer and
// are added in the sequential order.
//
// Working memory: unlike the plain path, the lane paths keep that change
// buffer, kChangeBufferBytes (128 KiB: two blocks' changes, one being written
// while the other is added), on the stack, with some 8 KiB of transposed
// tiles beside it; never the heap, and nothing survives the call. A lane path
// takes a grid whose rows are longer than 2W voxels and short enough for half
// the buffer (a block's nx + W - 1 steps, rounded up to whole tiles of W
// steps, of W changes each, a change a double with ChangeSum::Double and a
// float with ChangeSum::Single), with at least W rows: 17 <= nx <= 1017 for
// AVX2 and 9 <= nx <= 2045 for SSE2 with the double sum, up to 2041 and 4093
// with the single sum (rows of 512, as in a CT, take AVX2). A grid outside
// those bounds takes the next narrower path, down to the plain one; rows
// below the last whole block of W rows of a slice take the plain visit.

enum class ChangeSum {
    Double,  // differences widened to double; squares, sum, sqrt in double;
             // total = single(double(total) + c)
    Single,  // squares, sum, sqrtf and the total's addition all in single
};

#ifdef _WIN32
inline constexpr ChangeSum kPlatformChangeSum = ChangeSum::Single;
#else
inline constexpr ChangeSum kPlatformChangeSum = ChangeSum::Double;
#endif

// The grid a call visits, after truncating the extents. voxels is 0 when any
// extent visits nothing; it is the exact product otherwise, which can reach
// 2^31 or more (such a grid is not visited either).
struct RelaxGrid {
    int32_t nx, ny, nz;
    int64_t voxels;
};
RelaxGrid relaxgrid(double nx, double ny, double nz);

// The platform's variant (kPlatformChangeSum).
void relaxsweep(const float *J11, const float *J12, const float *J13, const float *J14,
                const float *J22, const float *J23, const float *J24, const float *J33,
                const float *J34, const float *u, const float *v, const float *w,
                double maxIterations, double alpha, float *du, float *dv, float *dw,
                double omega, double nx, double ny, double nz);

// Either variant, on any platform, on the path this processor runs best.
void relaxsweepwith(ChangeSum sum, const float *J11, const float *J12, const float *J13,
                    const float *J14, const float *J22, const float *J23, const float *J24,
                    const float *J33, const float *J34, const float *u, const float *v,
                    const float *w, double maxIterations, double alpha, float *du,
                    float *dv, float *dw, double omega, double nx, double ny, double nz);

inline constexpr int kChangeBufferBytes = 131072;

enum class RelaxPath {
    Plain,  // one voxel at a time, any grid, any processor
    Sse2,   // 4 lanes, x86-64 baseline
    Avx2,   // 8 lanes, when cpuhasavx2()
};

// The widest lane path this processor runs.
RelaxPath relaxbestpath();

// The path a call of relaxsweeppath(path, ...) takes for an nx x ny x nz grid:
// `path` when the processor runs it and it covers the grid, else the next
// narrower one that does, down to Plain.
RelaxPath relaxpathfor(RelaxPath path, ChangeSum sum, double nx, double ny, double nz);

// relaxsweepwith on a chosen path (for tests and benchmarks); returns the path
// it took, relaxpathfor(path, sum, nx, ny, nz).
RelaxPath relaxsweeppath(RelaxPath path, ChangeSum sum, const float *J11, const float *J12,
                         const float *J13, const float *J14, const float *J22, const float *J23,
                         const float *J24, const float *J33, const float *J34, const float *u,
                         const float *v, const float *w, double maxIterations, double alpha,
                         float *du, float *dv, float *dw, double omega, double nx, double ny,
                         double nz);

// ---- A sweep shared among threads: rows of one slice at a time -------------
//
// relaxrows visits rows y0 .. y1 - 1 of slice z (0 <= z < nz, 0 <= y0 <= y1 <=
// ny; any other call visits nothing and writes nothing), row by row and each
// row in increasing x, every voxel by the visit above, to the same bits. It
// gives each row's change sum: rowChange[y - y0] is the sum in double, in
// increasing x, of the voxel changes of row y, each taken as ChangeSum::Double
// takes it (the float differences widened to double; squares, sum and sqrt in
// double), on every platform.
//
// A voxel reads its x-1, y-1 and z-1 neighbours as this sweep left them and
// its x+1, y+1 and z+1 ones as the previous sweep did. So calls that cover
// every slice's rows, each call made once the rows before it in the sweep
// order (slice by slice, row by row) are done and the rows after it are not,
// make one sweep of relaxsweep, the same bits, however they split the rows.
// A call reads the increments of rows y0 - 1 and y1 of slice z and of rows
// y0 .. y1 - 1 of slices z - 1, z and z + 1, and writes those of rows y0 ..
// y1 - 1 of slice z only; it reads the coefficients and the field anywhere in
// the grid. Calls on other threads may therefore run at the same time as long
// as none of them writes what this one reads or touches what it writes. (The
// lane paths keep the garbage lanes of a block's last rows within rows y0 ..
// y1 - 1 of every slice for that: there they would store back, unchanged,
// values another thread may be writing.)
//
// Paths: as relaxsweep's, with whole blocks of W rows from y0 on the lane
// path, the rows left over (fewer than W) by the plain visit. A lane path takes
// rows longer than 2W voxels, of any length: it keeps no change buffer (the
// row sums are its lanes' own), and only its transposed tiles (some 8 KiB)
// on the stack, never the heap.
//
// The stop test of a solve made of such sweeps (flowlevel's): the row sums
// added in the sequential order (slice by slice, row by row) into a double
// total; mean = total / voxels in double; it stops after the first sweep
// whose mean is below 0.001 (a NaN mean never stops it). That is fixed by the
// grid alone, the same on every platform and for any split of the rows. It is
// relaxsweep's test but for the rounding of the total: relaxsweep rounds its
// total to single after every voxel (ChangeSum::Double) or sums in single
// (ChangeSum::Single), which on a grid of N voxels moves the mean by up to
// about N x 2^-24 of itself (far less in practice), while the double sums here
// are exact to about (nx + ny nz) x 2^-53. The two stop after different sweeps
// only where a mean lies that close to 0.001; otherwise the same sweeps give
// the same increments.

// Rows a lane path visits together (W): 8 for AVX2, 4 for SSE2, 1 for Plain.
int relaxrowgroup(RelaxPath path);

// The path relaxrowspath(path, ...) takes on an nx x ny x nz grid: `path` when
// the processor runs it and the grid's rows are long enough, else the next
// narrower one, down to Plain.
RelaxPath relaxrowspathfor(RelaxPath path, double nx, double ny, double nz);

// relaxrows on a chosen path (for tests and benchmarks); returns the path it
// took, relaxrowspathfor(path, nx, ny, nz).
RelaxPath relaxrowspath(RelaxPath path, const float *J11, const float *J12, const float *J13,
                        const float *J14, const float *J22, const float *J23, const float *J24,
                        const float *J33, const float *J34, const float *u, const float *v,
                        const float *w, double alpha, float *du, float *dv, float *dw,
                        double omega, double nx, double ny, double nz, int32_t z, int32_t y0,
                        int32_t y1, double *rowChange);

// On the widest path this processor runs for the grid.
void relaxrows(const float *J11, const float *J12, const float *J13, const float *J14,
               const float *J22, const float *J23, const float *J24, const float *J33,
               const float *J34, const float *u, const float *v, const float *w, double alpha,
               float *du, float *dv, float *dw, double omega, double nx, double ny, double nz,
               int32_t z, int32_t y0, int32_t y1, double *rowChange);
