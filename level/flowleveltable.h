#pragma once

// flowlevel's one table: what each operation takes, gives and reads, and each
// parameter's class, size and range. The entry point (flowlevel.cpp) takes
// every check and every message from it and runs each operation by its row;
// the tests and the fuzz target read the same table, so that what they call
// is what the module offers. No host header: only names, counts and ranges.

#include <cstdint>
#include <limits>

#include "levelwork.h"  // kDescriptorChannels

namespace flowlevel {

// ---- the parameters --------------------------------------------------------

enum Param {
    kFactor,    // the field is factor * (u, v, w)
    kCorrect,   // the correction of linear interpolation
    kLocal,     // intensity matching
    kWindow,    // its window scales along the three axes, voxels
    kShrink,    // the change below which what the matching fits is shrunk
    kMotion,    // the global motion: a 3x4 map of subscripts to points, or []
    kMask,      // the voxels that give a data term (1) and those that do not (0), or []
    kRobust,    // Charbonnier weights
    kEpsilon,   // their width
    kGain,      // the residual's factor in the tensor
    kRho,       // integration scale, voxels
    kSweeps,    // the solver's sweep cap, smoothness weight and relaxation
    kAlpha,
    kOmega,
    kUnits,     // the units of the three components the solver sees
    kCentre,    // the rigid step's coordinates y = (x - centre) .* spacing
    kSpacing,
    kSize,      // the grid of the result (reduce, expand)
    kSigma,     // the smoothing's scale, voxels
    kFloor,     // the fine-scale energy below which no coarse one is taken
    kThreads,   // 0: the processors this process may use
    kIterations,  // the inversion's iteration cap and the change that stops it, voxels
    kTolerance,
    kMap,       // the resampling's 3x4 map of subscripts to points, or [] for none
    kBins,      // the bins of the global intensity mapping (0: none)
    kScaling,   // B and A as given, scaled here as 'normalise' scales them: [mB fB mA fA], or []
    kEdge,      // the measure's edge scales, as multiples of the volumes' mean gradient lengths
    kAxes,      // the measure's weight of each axis's gradient component
    kParamCount
};

// What a value must be: a real double scalar, true or false (logical or a
// double 0 or 1), a whole number, three doubles, three whole numbers, a 3x4
// double map or [] for none, four doubles or [] for none, or a single volume
// of the arrays' size or [].
enum class Kind { Number, Flag, Whole, Three, WholeThree, Map, Four, Volume };

struct Parameter {
    const char *name;
    Kind kind;
    double lo, hi;       // every value within [lo, hi] (open where said)
    bool openlo, openhi;
    const char *range;   // the range as the message says it
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

inline constexpr Parameter kParameters[kParamCount] = {
    {"factor", Kind::Number, -kMax, kMax, false, false, "a finite number"},
    {"correct", Kind::Flag, 0, 1, false, false, "true or false"},
    {"local", Kind::Flag, 0, 1, false, false, "true or false"},
    {"window", Kind::Three, 0, 1e6, false, false, "from 0 to 1e6"},
    {"shrink", Kind::Number, 0, 1e30, false, false, "from 0 to 1e30"},
    {"motion", Kind::Map, -1e9, 1e9, false, false, "from -1e9 to 1e9"},
    {"mask", Kind::Volume, 0, 1, false, false, "0 or 1"},
    {"robust", Kind::Flag, 0, 1, false, false, "true or false"},
    {"epsilon", Kind::Number, 1e-30, kInf, false, false, "at least 1e-30"},
    {"gain", Kind::Number, 0, 1e30, false, false, "from 0 to 1e30"},
    {"rho", Kind::Number, 0, 1e6, false, false, "from 0 to 1e6"},
    {"sweeps", Kind::Number, 0, kInf, false, false, "at least 0"},
    {"alpha", Kind::Number, 1e-30, 1e30, false, false, "from 1e-30 to 1e30"},
    {"omega", Kind::Number, 0, 2, true, true, "in (0, 2)"},
    {"units", Kind::Three, 1, 1e6, false, false, "from 1 to 1e6"},
    {"centre", Kind::Three, -1e9, 1e9, false, false, "from -1e9 to 1e9"},
    {"spacing", Kind::Three, 1e-9, 1e9, false, false, "from 1e-9 to 1e9"},
    {"size", Kind::WholeThree, 1, 1 << 24, false, false, "from 1 to 2^24"},
    {"sigma", Kind::Number, 0, 1e6, false, false, "from 0 to 1e6"},
    {"floor", Kind::Number, 0, 1e30, false, false, "from 0 to 1e30"},
    {"threads", Kind::Whole, 0, 1024, false, false, "from 0 to 1024"},
    {"iterations", Kind::Whole, 1, 1000, false, false, "from 1 to 1000"},
    {"tolerance", Kind::Number, 0, 1e6, false, false, "from 0 to 1e6"},
    {"map", Kind::Map, -1e9, 1e9, false, false, "from -1e9 to 1e9"},
    {"bins", Kind::Whole, 0, 4096, false, false, "from 0 to 4096"},
    {"scaling", Kind::Four, -kMax, kMax, false, false, "finite"},
    {"edge", Kind::Number, 0, 1e6, true, false, "in (0, 1e6]"},
    {"axes", Kind::Three, 0, 1, false, false, "from 0 to 1"},
};

// ---- the operations --------------------------------------------------------

enum Op { kWarp, kResidual, kTensor, kStep, kRigid, kReduce, kExpand, kFinish, kNormalise,
          kSmooth, kNoise, kInvert, kResample, kDescribe, kAlign, kOpCount };

constexpr uint32_t bit(Param p) { return uint32_t(1) << p; }

// What the warp reads, and the motion tensor beyond it.
constexpr uint32_t kWarpReads = bit(kFactor) | bit(kCorrect) | bit(kLocal) | bit(kWindow) |
                                bit(kShrink) | bit(kMotion) | bit(kMask) | bit(kBins) |
                                bit(kScaling) | bit(kThreads);
constexpr uint32_t kTensorReads =
    kWarpReads | bit(kRobust) | bit(kEpsilon) | bit(kGain) | bit(kRho);

// The module's work on a call whose checks have passed (flowlevel.cpp):
// false when memory for its temporaries ran out. Each operation's row names
// its own; outside the module (the tests and the fuzz target read the table
// as data) the rows name none.
struct Call;
using Handler = bool (*)(Call &);
#ifdef FLOWLEVEL_HANDLERS
bool runwarp(Call &);
bool runresidual(Call &);
bool runtensor(Call &);
bool runstep(Call &);
bool runrigid(Call &);
bool runreduce(Call &);
bool runexpand(Call &);
bool runfinish(Call &);
bool runnormalise(Call &);
bool runsmooth(Call &);
bool runnoise(Call &);
bool runinvert(Call &);
bool runresample(Call &);
bool rundescribe(Call &);
bool runalign(Call &);
#define FLOWLEVEL_RUN(handler) &handler
#else
#define FLOWLEVEL_RUN(handler) nullptr
#endif

struct Operation {
    const char *name;
    int arrays;                  // the arrays before the parameters
    const char *arraynames[5];
    bool doubles;                // the arrays may also be double (all of one class)
    bool channels;               // the first array may hold channels along a fourth dimension
    int outputs;
    int fewest;                  // the outputs it may be asked for: fewest to outputs
    int singles;                 // the leading outputs that are single arrays (the rest double)
    int planes;                  // each single output holds this many volumes of the result's grid
    uint32_t reads;              // the parameters it reads (bits of Param)
    Handler run;
    bool finite = false;         // the arrays must hold no NaN or Inf
};

// B is the moving volume (sampled at the points the field gives), A the fixed
// one (on the grid); u, v, w the field in voxels of the grid.
inline constexpr Operation kOperations[kOpCount] = {
    // [W, It, M]: B warped onto A's grid, its residual against A, inside
    {"warp", 5, {"B", "A", "u", "v", "w"}, false, true, 3, 3, 3, 1, kWarpReads,
     FLOWLEVEL_RUN(runwarp)},
    // res: the mean |It| over the points inside
    {"residual", 5, {"B", "A", "u", "v", "w"}, false, true, 1, 0, 0, 1, kWarpReads,
     FLOWLEVEL_RUN(runresidual)},
    // [J11, J12, J13, J14, J22, J23, J24, J33, J34, res]
    {"tensor", 5, {"B", "A", "u", "v", "w"}, false, true, 10, 10, 9, 1, kTensorReads,
     FLOWLEVEL_RUN(runtensor)},
    // [U, V, W, res, extent]: one warp, the motion tensor, the solver's
    // increment on it and the field plus the increment; extent = [finite,
    // longest displacement, solver seconds, solver sweeps]
    {"step", 5, {"B", "A", "u", "v", "w"}, false, true, 5, 5, 3, 1,
     kTensorReads | bit(kSweeps) | bit(kAlpha) | bit(kOmega) | bit(kUnits),
     FLOWLEVEL_RUN(runstep)},
    // [H, b]: a rigid Gauss-Newton step's normal equations
    {"rigid", 5, {"B", "A", "u", "v", "w"}, false, true, 2, 2, 0, 1,
     kWarpReads | bit(kEpsilon) | bit(kCentre) | bit(kSpacing), FLOWLEVEL_RUN(runrigid)},
    // R: V reduced to the grid size (channel by channel)
    {"reduce", 1, {"V"}, false, true, 1, 0, 1, 1, bit(kSize) | bit(kThreads),
     FLOWLEVEL_RUN(runreduce)},
    // [U, V, W]: the field carried to the grid size
    {"expand", 3, {"u", "v", "w"}, false, false, 3, 3, 3, 1, bit(kSize) | bit(kThreads),
     FLOWLEVEL_RUN(runexpand)},
    // [U, V, W]: the field to return, scale * (u, v, w) and the motion's displacement
    {"finish", 3, {"u", "v", "w"}, false, false, 3, 3, 3, 1,
     bit(kFactor) | bit(kMotion) | bit(kThreads), FLOWLEVEL_RUN(runfinish)},
    // [A, B, scaling]: both scaled together to zero mean and unit deviation;
    // scaling = [mean f], A = single((I1 - mean) * f)
    {"normalise", 2, {"I1", "I2"}, true, false, 3, 2, 2, 1, bit(kThreads),
     FLOWLEVEL_RUN(runnormalise)},
    // S: V smoothed by a Gaussian of sigma voxels
    {"smooth", 1, {"V"}, false, false, 1, 0, 1, 1, bit(kSigma) | bit(kThreads),
     FLOWLEVEL_RUN(runsmooth)},
    // fine: V's fine-scale energies (the noise estimate)
    {"noise", 1, {"V"}, false, false, 1, 0, 0, 1, bit(kFloor) | bit(kThreads),
     FLOWLEVEL_RUN(runnoise)},
    // [U, V, W, report]: the inverse field; report = [iterations run, their
    // last largest change]
    {"invert", 3, {"u", "v", "w"}, false, false, 4, 4, 3, 1,
     bit(kIterations) | bit(kTolerance) | bit(kThreads), FLOWLEVEL_RUN(runinvert), true},
    // R: V sampled trilinearly on the grid size through the map (0 outside)
    {"resample", 1, {"V"}, false, false, 1, 0, 1, 1, bit(kMap) | bit(kSize) | bit(kThreads),
     FLOWLEVEL_RUN(runresample)},
    // D: V's structural descriptor, its channels along the fourth dimension
    // (the patch's scale sigma, the floor of the local variation), reduced to
    // the grid size (V's own: as it is)
    {"describe", 1, {"V"}, false, false, 1, 0, 1, level::kDescriptorChannels,
     bit(kSigma) | bit(kFloor) | bit(kSize) | bit(kThreads), FLOWLEVEL_RUN(rundescribe),
     true},
    // [m, scales]: how well B at the warp's points (kept inside) aligns with
    // A, by their normalised gradient fields over the mask's voxels (each
    // axis's gradient component weighted by axes); scales = [eA eW], the
    // edge scales of A and of the warped B
    {"align", 5, {"B", "A", "u", "v", "w"}, false, false, 2, 0, 0, 1,
     bit(kFactor) | bit(kMotion) | bit(kMask) | bit(kEdge) | bit(kAxes) | bit(kThreads),
     FLOWLEVEL_RUN(runalign)},
};

#undef FLOWLEVEL_RUN

}  // namespace flowlevel
