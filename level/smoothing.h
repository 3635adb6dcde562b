#pragma once

// The separable Gaussian of the level kernels and the smoothing of whole
// fields by it (internal to the levelwork library).

#include "levelcommon.h"
#include "levelwork.h"

namespace level {
namespace detail {

// A separable Gaussian, renormalised at the border: on each smoothed axis a
// kernel of 2r + 1 taps, r = ceil(3 sigma), and the reciprocal of the kernel
// mass inside at each position. Along the first two axes every voxel is
// multiplied by its two reciprocals' product; along the third only the e
// slices next to either end (e = min(r, floor(n3 / 2))), the interior's
// being 1.

struct Axis {
    bool on = false;
    int r = 0;
    Buffer<float> kernel;  // 2r + 1 taps
    Buffer<float> mass;    // reciprocal of the mass inside, per position
};

// The convolutions of one path (smoothing.cpp).
struct Convolutions;

struct Smoother {
    Axis axis[3];
    int ends = 0;
    const Convolutions *conv = nullptr;  // those of the path it was made for
};

// A smoother of sigma[d] voxels along axis d of g (none where sigma[d] is 0
// or the axis has one voxel), its convolutions on the given path.
bool makesmoother(Smoother &s, Grid g, const double sigma[3], Path path);

// Per-thread scratch for smoothing slices along the first two axes.
struct PlaneScratch {
    Buffer<float> pad, acc, slice, zero;
    bool make(Grid g, const Smoother &s)
    {
        const Index r = s.axis[0].on ? s.axis[0].r : 0;
        if (!pad.allocate(g.n1 + 2 * r) || !acc.allocate(g.n1) ||
            !slice.allocate(Index(g.n1) * g.n2) || !zero.allocate(g.n1))
            return false;
        for (Index i = 0; i < g.n1; ++i) zero[i] = 0;
        return true;
    }
};

// ns slices of V smoothed along the first two axes and renormalised there.
void smoothplane(float *V, Index ns, Grid g, const Smoother &s, PlaneScratch &w);

// Whole fields smoothed along the third axis and renormalised at its ends,
// in chunks of the plane.
bool smoothslices(float *const *fields, int count, Grid g, const Smoother &s, int threads);

// Whole fields smoothed along every axis the smoother takes: within the
// slices, a block of slices of one field at a time, then along the slices.
bool smoothfields(float *const *fields, int count, Grid g, const Smoother &s, int threads);

}  // namespace detail
}  // namespace level
