#pragma once

#include <cstdint>

// The per-level voxel work of the motion estimator, between two solver calls:
// the moving volume warped by the current field, its residual against the
// fixed volume (optionally matched to the warped intensities first), and the
// nine fields of the motion tensor, weighed and integrated over a Gaussian.
// Volumes are single precision, column-major, n1 x n2 x n3. B is always the
// moving volume (sampled at the points the field gives) and A the fixed one
// (on the grid), as the module's calls pass them: (B, A, u, v, w).
//
// Every voxel's value is computed by the same operations whatever the thread
// count, and each sum over the volume is taken over fixed blocks of slices
// and then the blocks in order, so the results are the same bits for any
// count (build with -ffp-contract=off). Functions return false when memory
// for their temporaries ran out; their outputs are then undefined.

namespace level {

struct Grid {
    int32_t n1, n2, n3;
};

// The builds of the loops a call takes: the widest this processor runs (AVX2
// where it has it, else the x86-64 baseline), or the baseline on any
// processor, for tests. Both give the same bits.
enum class Lanes { Best, Baseline };

struct WarpSpec {
    // The points sampled: the subscripts x of the grid (1-based), or T*[x; 1]
    // with T the 3x4 map (column-major) when affine, plus f*(u, v, w).
    float f;
    bool affine;
    double T[12];
    // Take off the second-order error of linear interpolation, from the
    // second differences of the warped volume itself.
    bool correct;
    // Compare with the fixed volume matched to the warped intensities by a
    // local fit W = a A + b over a Gaussian window of scale window[d] along
    // axis d, with changes well below tau shrunk.
    bool local;
    double window[3];
    double tau;
    // Voxels where mask is 0 give no data term: M and It are 0 there, so
    // they count neither in the residual nor in the tensor or the rigid
    // step, nor in the matching's fit. Each value is 0 or 1; null for none.
    const float *mask = nullptr;
    // Compare with the fixed volume mapped onto the warped intensities by
    // any function of its own first: the mean of W over each of `bins` bins
    // of A (the correlation ratio's fit), where bins > 0; with local, the
    // mapped volume is then matched locally. W is then the mapped fixed
    // volume where a point leaves the volume.
    int bins = 0;
    // B and A hold this many volumes of the grid each, one after the other
    // (the channels of a descriptor): each is warped alike, and the data term
    // is the sum of theirs (their mean, for the residual).
    int channels = 1;
};

struct TensorSpec {
    bool robust;   // Charbonnier weights 1/sqrt(1 + (It*inveps)^2), else 1
    float inveps;
    float gain;    // the residual's factor in J14, J24, J34
    double rho;    // integration scale, voxels (0: none)
};

// W (the warped volume, the fixed one where a point leaves the volume), It
// (its residual, 0 outside) and M (1 inside, 0 outside); *res the mean of
// |It| over the points inside (NaN when none is). With W null, W, It and M
// are temporaries and only *res is given. With channels, W, It and M hold one
// volume a channel and *res is the mean of the channels' residuals.
bool warplevel(const float *B, const float *A, const float *u, const float *v, const float *w,
               Grid g, const WarpSpec &spec, int threads, float *W, float *It, float *M,
               double *res, Lanes lanes = Lanes::Best);

// The nine fields J11, J12, J13, J14, J22, J23, J24, J33, J34 of the motion
// tensor at the current field, and *res as warplevel's. With channels, the
// tensor is the sum of the channels' (each with its own robust weights),
// added in channel order and then integrated. With one channel, B and A are
// read before any field of J but J34 is written: they may lie in J11 and J12.
bool tensorlevel(const float *B, const float *A, const float *u, const float *v,
                 const float *w, Grid g, const WarpSpec &spec, const TensorSpec &tensor,
                 int threads, float *const J[9], double *res, Lanes lanes = Lanes::Best);

// V (grid g) reduced to the grid m: smoothed against aliasing along each axis
// that shrinks (a Gaussian of 0.5 sqrt(1/s^2 - 1) voxels, s = m/n, renormalised
// at the border), then sampled trilinearly at the centres of the coarser
// voxels (position (i - 0.5) n/m + 0.5 on each axis, 1-based, kept inside).
bool reducelevel(const float *V, Grid g, Grid m, int threads, float *out,
                 Lanes lanes = Lanes::Best);

// The field (u, v, w) of the coarser grid c carried to the grid g: sampled at
// the centres of g's voxels on c (as reducelevel's, the other way) and scaled
// by g's extents over c's, component by component.
bool expandlevel(const float *u, const float *v, const float *w, Grid c, Grid g, int threads,
                 float *U, float *V, float *W);

struct SolveSpec {
    double sweeps, alpha, omega;  // as the solver's cap, smoothness weight, relaxation
    // Voxels that are not cubic: the sizes r over the smallest. The system is
    // then solved for r .* (du, dv, dw), with J scaled to D^-1 J D^-1 and its
    // right-hand side to D^-1 j (D = diag(r)), and the increment taken back.
    bool scaled;
    float r[3];
};

// The solver's sweeps (relaxsweep's, to the bit) on the nine fields J (J11,
// J12, J13, J14, J22, J23, J24, J33, J34) and the field (u, v, w), shared
// among up to `threads` threads: du, dv, dw hold the starting increments and
// get the result, *ran the sweeps run. Sweeps run while sweeps > s for s = 0,
// 1, ... and stop after the first whose mean change is below 0.001, the mean
// of the changes summed in double row by row and the rows in order (see
// relaxrows in relaxsweep.h): fixed by the grid alone, on every platform, so
// any thread count gives the same bits and the same count. Each thread owns a
// block of rows of every slice (in whole blocks of the kernel's lanes, as
// even as they divide; fixed by the grid and the thread count) and visits
// its rows of a slice once the thread above it has visited its own, a
// wavefront down the slices. With one thread all runs on the caller's.
// Lanes::Baseline takes the SSE2 path (the same bits). false when memory for
// the row sums ran out; du, dv, dw are then unchanged.
bool relaxlevel(const float *const J[9], const float *u, const float *v, const float *w, Grid g,
                double sweeps, double alpha, double omega, int threads, float *du, float *dv,
                float *dw, int64_t *ran, Lanes lanes = Lanes::Best);

// The increment of the field by relaxlevel on the motion tensor J (whose
// fields it may scale in place), added to the field: U = u + du (and so on).
// Of the new field f*(U, V, W): whether every length is finite (extent[0], 1
// or 0) and the longest (extent[1]); extent[2] is the seconds the solver took
// and extent[3] the sweeps it ran. U, V and W need not be zero.
bool solvelevel(float *const J[9], const float *u, const float *v, const float *w, Grid g,
                const SolveSpec &solve, float f, int threads, float *U, float *V, float *W,
                double extent[4]);

// The field to return: f*(u, v, w), plus the displacement of the affine map
// T (as WarpSpec's, on the grid g) when affine.
void finishlevel(const float *u, const float *v, const float *w, Grid g, float f, bool affine,
                 const double T[12], int threads, float *U, float *V, float *W);

// The normal equations of a Gauss-Newton step for a small rigid motion
// (rotation omega, shift d: the increment at y is omega x y + d) of the
// moving volume warped as warplevel does: H (6x6, column-major) and b (6)
// of the least squares sum over the voxels of psi (G . (omega, d) + It)^2,
// with G = (y x g, g), g the derivatives of W along the coordinates y (the
// subscript less centre, times unit, per axis) and psi the Charbonnier
// weight of It (0 outside). Sums in double, over the blocks of slices and
// then the blocks in order; with channels, each block sums its channels in
// order.
bool rigidlevel(const float *B, const float *A, const float *u, const float *v, const float *w,
                Grid g, const WarpSpec &spec, float inveps, const double unit[3],
                const double centre[3], int threads, double H[36], double b[6],
                Lanes lanes = Lanes::Best);

// Both volumes scaled together to zero mean and unit deviation, in double:
// A = single((I1 - mean) * f), f = 1 / deviation (0 for a constant pair);
// scaling, when not null, gets mean and f.
bool normaliselevel(const float *I1, const float *I2, Grid g, int threads, float *A, float *B,
                    double scaling[2] = nullptr);
bool normaliselevel(const double *I1, const double *I2, Grid g, int threads, float *A, float *B,
                    double scaling[2] = nullptr);

// count values of V scaled as normaliselevel scales them, by the mean mu and
// the factor f it gave: out = single((V - mu) * f), to the bit.
void scalelevel(const float *V, int64_t count, double mu, double f, int threads, float *out);

// V smoothed by a Gaussian of sigma voxels along every axis, renormalised at
// the border (out may be V).
bool smoothlevel(const float *V, Grid g, double sigma, int threads, float *out,
                 Lanes lanes = Lanes::Best);

// The fine-scale energy of V as a deviation: the mean absolute response to
// the 3x3 mask [1 -2 1; -2 4 -2; 1 -2 1] within each slice (where it fits),
// times sqrt(pi/2)/6. fine[0] is that of V; fine[1] that of V smoothed by
// 0.5 sqrt(3) voxels and halved (every other voxel from the first), when
// fine[0] is above floor and V has 6 rows and columns or more, else NaN.
bool noiselevel(const float *V, Grid g, double floor, int threads, double fine[2],
                Lanes lanes = Lanes::Best);

// How well B warped by the field aligns with A: the normalised gradient
// fields' mean of (a . b)^2 / ((|a|^2 + eA^2) (|b|^2 + eW^2)), a the gradient
// of A and b that of W, B sampled trilinearly (samplevolume) at the points
// the warp takes (the grid's subscripts or their map by spec's global motion,
// plus f*(u, v, w), in single as warplevel rounds them), each coordinate
// kept within [1, extent]; spec's correction, matching, bins and channels
// are not read. Each gradient is the half central difference along each
// axis in voxels (0 at an axis's ends and along one of fewer than 3 voxels),
// in double, times that axis's weight in axes (1 on every axis: the whole
// gradient; 0 on one: the gradient within the planes across it, for a volume
// of slices thick along it, whose gradient across them is the
// interpolation's between their centres). The mean is over the voxels where
// spec.mask is 1 (every voxel without one): the same voxels for every field. A term whose denominator
// is 0 counts 0. The edge scales are eA = edge * the mean |a| and eW = edge
// * the mean |b| over those voxels: each volume's own, so that the measure
// is the same for any intensity scale of either volume, and the blur of
// the interpolation at fractional points, which shortens b, does not count
// against a field. Sums in double over the blocks of slices (voxel by voxel
// in order), then the blocks in order: the same bits for any thread count.
// scales, when not null, gets [eA eW]; *measure is NaN where no voxel
// counts.
bool alignlevel(const float *B, const float *A, const float *u, const float *v, const float *w,
                Grid g, const WarpSpec &spec, double edge, const double axes[3], int threads,
                double *measure, double scales[2] = nullptr, Lanes lanes = Lanes::Best);

// The channels of the structural descriptor of describelevel.
constexpr int kDescriptorChannels = 12;

// The local self-similarity of V, kDescriptorChannels volumes one after the
// other in D: for each of the pairs (p, q) of the six neighbours at right
// angles, the squared difference V(x + p) - V(x + q) (V continued by its
// border values) integrated over a Gaussian patch of sigma voxels, less the
// smallest of the channels at x, over the channels' mean there (kept within
// [max(floor, 0.001 m), 1000 m], m its mean over the volume), and e to the
// minus that. Where a contrast changes but the structure does not, the
// descriptor stays. D is on the grid to: the descriptor as it is where to is
// g, else each channel reduced to it as reducelevel does. V is finite; its
// values are taken times a power of two that brings the largest near 1 when
// it lies outside [2^-32, 2^32) (floor scaled alike), so that the squares
// neither overflow nor underflow single: the same descriptor at any scale.
bool describelevel(const float *V, Grid g, double sigma, double floor, Grid to, int threads,
                   float *D, Lanes lanes = Lanes::Best);

// The inverse (U, V, W) of the field (u, v, w), in the same convention: the
// fixed point of e(y) = -d(y + e(y)), iterated from e = 0 with d sampled
// trilinearly at the point y + e(y) kept inside the grid (each coordinate
// clamped to [1, extent]: d continued by its border values). Every voxel
// iterates on its own; after each iteration the largest change of any
// component (over blocks of slices, then the blocks in order) stops the
// iteration when at or below tolerance, or after iterations of them (a NaN
// change, from an iterate that overflowed single, never stops it).
// report[0] is the iterations run, report[1] their last largest change.
bool invertlevel(const float *u, const float *v, const float *w, Grid g, int iterations,
                 double tolerance, int threads, float *U, float *V, float *W, double report[2]);

// V (grid g) sampled trilinearly at the points of the grid to, the 1-based
// subscripts x of to (or T*[x; 1] with T the 3x4 map, column-major, when
// affine, rounded to single as WarpSpec's are), 0 outside (samplevolume's
// rule).
bool resamplelevel(const float *V, Grid g, bool affine, const double T[12], Grid to, int threads,
                   float *out);

}  // namespace level
