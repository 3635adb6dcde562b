// flow3d's compiled work on the levels of its pyramid (see levelwork.h):
//
//   [outputs...] = flowlevel(operation, arrays..., name, value, ...)
//
// The operation is named first; the single arrays it works on follow (all of
// one size), then every parameter it reads as a name/value pair, in any
// order. kOperations below says, per operation, what it takes, gives and
// reads; kParameters, each parameter's class, size and range. Every check and
// every message comes from those two tables, and every check runs before the
// first allocation. There are no defaults: a parameter an operation reads
// must be given, and one it does not read is an error. The module's
// temporaries live only during the call and never reach the host.

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "levelwork.h"
#include "mex.h"
#include "mexargs.h"
#include "parallel.h"

namespace {

// ---- the parameters --------------------------------------------------------

enum Param {
    kScale,     // the field is scale * (u, v, w)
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

const Parameter kParameters[kParamCount] = {
    {"scale", Kind::Number, -kMax, kMax, false, false, "a finite number"},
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
};

// ---- the operations --------------------------------------------------------

enum Op { kWarp, kResidual, kTensor, kStep, kRigid, kReduce, kExpand, kFinish, kNormalise,
          kSmooth, kNoise, kInvert, kResample, kDescribe, kOpCount };

constexpr uint32_t bit(Param p) { return uint32_t(1) << p; }

// What the warp reads, and the motion tensor beyond it.
constexpr uint32_t kWarpReads = bit(kScale) | bit(kCorrect) | bit(kLocal) | bit(kWindow) |
                                bit(kShrink) | bit(kMotion) | bit(kMask) | bit(kBins) |
                                bit(kScaling) | bit(kThreads);
constexpr uint32_t kTensorReads =
    kWarpReads | bit(kRobust) | bit(kEpsilon) | bit(kGain) | bit(kRho);

struct Operation {
    const char *name;
    int arrays;                  // the arrays before the parameters
    const char *arraynames[5];
    bool doubles;                // the arrays may also be double (all of one class)
    int outputs;
    int fewest;                  // the outputs it may be asked for: fewest to outputs
    uint32_t reads;              // the parameters it reads (bits of Param)
    bool finite = false;         // the arrays must hold no NaN or Inf
};

const Operation kOperations[kOpCount] = {
    // [W, It, M]: the moving volume A warped onto B, its residual, inside
    {"warp", 5, {"B", "A", "u", "v", "w"}, false, 3, 3, kWarpReads},
    // res: the mean |It| over the points inside
    {"residual", 5, {"B", "A", "u", "v", "w"}, false, 1, 0, kWarpReads},
    // [J11, J12, J13, J14, J22, J23, J24, J33, J34, res]
    {"tensor", 5, {"B", "A", "u", "v", "w"}, false, 10, 10, kTensorReads},
    // [U, V, W, res, extent]: one warp, the motion tensor, the solver's
    // increment on it and the field plus the increment; extent = [finite,
    // longest displacement, solver seconds, solver sweeps]
    {"step", 5, {"B", "A", "u", "v", "w"}, false, 5, 5,
     kTensorReads | bit(kSweeps) | bit(kAlpha) | bit(kOmega) | bit(kUnits)},
    // [H, b]: a rigid Gauss-Newton step's normal equations
    {"rigid", 5, {"B", "A", "u", "v", "w"}, false, 2, 2,
     kWarpReads | bit(kEpsilon) | bit(kCentre) | bit(kSpacing)},
    // R: V reduced to the grid size
    {"reduce", 1, {"V"}, false, 1, 0, bit(kSize) | bit(kThreads)},
    // [U, V, W]: the field carried to the grid size
    {"expand", 3, {"u", "v", "w"}, false, 3, 3, bit(kSize) | bit(kThreads)},
    // [U, V, W]: the field to return, scale * (u, v, w) and the motion's displacement
    {"finish", 3, {"u", "v", "w"}, false, 3, 3, bit(kScale) | bit(kMotion) | bit(kThreads)},
    // [A, B, scaling]: both scaled together to zero mean and unit deviation;
    // scaling = [mean f], A = single((I1 - mean) * f)
    {"normalise", 2, {"I1", "I2"}, true, 3, 2, bit(kThreads)},
    // S: V smoothed by a Gaussian of sigma voxels
    {"smooth", 1, {"V"}, false, 1, 0, bit(kSigma) | bit(kThreads)},
    // fine: V's fine-scale energies (the noise estimate)
    {"noise", 1, {"V"}, false, 1, 0, bit(kFloor) | bit(kThreads)},
    // [U, V, W, report]: the inverse field; report = [iterations run, their
    // last largest change]
    {"invert", 3, {"u", "v", "w"}, false, 4, 4,
     bit(kIterations) | bit(kTolerance) | bit(kThreads), true},
    // R: V sampled trilinearly on the grid size through the map (0 outside)
    {"resample", 1, {"V"}, false, 1, 0, bit(kMap) | bit(kSize) | bit(kThreads)},
    // D: V's structural descriptor, its channels along the fourth dimension
    // (the patch's scale sigma, the floor of the local variation), reduced to
    // the grid size (V's own: as it is)
    {"describe", 1, {"V"}, false, 1, 0, bit(kSigma) | bit(kFloor) | bit(kSize) | bit(kThreads),
     true},
};

// ---- checks --------------------------------------------------------------

[[noreturn]] void fail(const char *id, const char *format, ...)
{
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    mexErrMsgIdAndTxt(id, "%s", message);
    mexargs::fail(message);  // not reached
}

// The text of a, when it is a character row of at most size - 1 plain
// characters; an empty string otherwise, which names nothing.
bool textof(const mxArray *a, char *text, size_t size)
{
    text[0] = '\0';
    if (!mxIsChar(a)) return false;
    const size_t n = mxGetNumberOfElements(a);
    if (n >= size || (n > 0 && mexargs::extent(a, 0) != 1) || mxGetNumberOfDimensions(a) > 2)
        return true;
    const mxChar *c = mxGetChars(a);
    using Unit = std::make_unsigned<mxChar>::type;
    for (size_t i = 0; i < n; ++i) {
        const unsigned code = static_cast<Unit>(c[i]);
        if (code < 0x20 || code > 0x7e) {
            text[0] = '\0';
            return true;
        }
        text[i] = static_cast<char>(code);
    }
    text[n] = '\0';
    return true;
}

// The values of one parameter, as read: up to 12 doubles, and how many; a
// volume's data instead (null for []).
struct Value {
    double x[12];
    int n;
    const float *volume;
};

bool within(const Parameter &p, double x)
{
    return (p.openlo ? x > p.lo : x >= p.lo) && (p.openhi ? x < p.hi : x <= p.hi);
}

// Whether a has the dimensions of lead.
bool samesize(const mxArray *a, const mxArray *lead)
{
    const int nd = static_cast<int>(mxGetNumberOfDimensions(lead));
    bool same = static_cast<int>(mxGetNumberOfDimensions(a)) == nd;
    for (int d = 0; same && d < nd; ++d) same = mexargs::extent(a, d) == mexargs::extent(lead, d);
    return same;
}

// A volume parameter: [] or a single array of the size of lead, every value
// within the parameter's range.
Value readvolume(const Parameter &p, const mxArray *a, const mxArray *lead, const char *leadname)
{
    Value v{{}, 0, nullptr};
    const int64_t n = mexargs::count(a);
    if (mxIsComplex(a))
        fail("flowlevel:value", "The parameter '%s' must be real, not complex.", p.name);
    if (n != 0 && !(mxGetClassID(a) == mxSINGLE_CLASS && samesize(a, lead)))
        fail("flowlevel:value", "The parameter '%s' must be a single array of the size of %s, or [].",
             p.name, leadname);
    if (n == 0) {
        if (mxGetClassID(a) != mxDOUBLE_CLASS && mxGetClassID(a) != mxSINGLE_CLASS)
            fail("flowlevel:value", "The parameter '%s' must be a single array of the size of %s, or [].",
                 p.name, leadname);
        return v;
    }
    v.volume = static_cast<const float *>(mxGetData(a));
    for (int64_t i = 0; i < n; ++i)
        if (!within(p, v.volume[i]) || (v.volume[i] != 0 && v.volume[i] != 1))
            fail("flowlevel:range", "The parameter '%s' must be %s at every voxel.", p.name, p.range);
    return v;
}

// The values of a for the parameter p; raises the parameter's error when
// their class, number or range is not its own.
Value readvalue(const Parameter &p, const mxArray *a)
{
    Value v{{}, 0, nullptr};
    const int64_t n = mexargs::count(a);
    const mxClassID c = mxGetClassID(a);
    const bool flag = p.kind == Kind::Flag;
    const bool numeric = c == mxDOUBLE_CLASS || (flag && c == mxLOGICAL_CLASS);
    bool shape;
    const char *what;
    switch (p.kind) {
    case Kind::Three:
    case Kind::WholeThree:
        shape = n == 3;
        what = "three doubles";
        break;
    case Kind::Map:
        shape = n == 0 || (n == 12 && mxGetNumberOfDimensions(a) == 2 &&
                           mexargs::extent(a, 0) == 3);
        what = "a 3x4 double array or []";
        break;
    case Kind::Four:
        shape = n == 0 || n == 4;
        what = "four doubles or []";
        break;
    case Kind::Flag:
        shape = n == 1;
        what = "a logical or double scalar";
        break;
    default:
        shape = n == 1;
        what = "a double scalar";
        break;
    }
    if (!numeric || !shape)
        fail("flowlevel:value", "The parameter '%s' must be %s.", p.name, what);
    if (mxIsComplex(a))
        fail("flowlevel:value", "The parameter '%s' must be real, not complex.", p.name);
    v.n = static_cast<int>(n);
    for (int i = 0; i < v.n; ++i)
        v.x[i] = c == mxLOGICAL_CLASS ? static_cast<const unsigned char *>(mxGetData(a))[i] != 0
                                      : static_cast<const double *>(mxGetData(a))[i];
    const bool whole = p.kind == Kind::Whole || p.kind == Kind::WholeThree || flag;
    for (int i = 0; i < v.n; ++i)
        if (!within(p, v.x[i]) || (whole && v.x[i] != static_cast<int64_t>(v.x[i])))
            fail("flowlevel:range", "The parameter '%s' must be %s%s.", p.name,
                 whole && !flag ? "whole and " : "", p.range);
    return v;
}

// The single arrays in of an operation whose arrays must be finite: its
// kernels would take a NaN or an Inf for a result (the inverse's change
// measure reads a NaN as no change; one NaN voxel spreads through the
// descriptor's means).
void checkfinite(const Operation &o, const mxArray *const *in)
{
    for (int i = 0; o.finite && i < o.arrays; ++i) {
        const float *d = static_cast<const float *>(mxGetData(in[i]));
        const int64_t n = mexargs::count(in[i]);
        for (int64_t q = 0; q < n; ++q)
            if (!std::isfinite(d[q]))
                fail("flowlevel:range", "Input %d (%s) must hold no NaN or Inf.", i + 2,
                     o.arraynames[i]);
    }
}

// ---- outputs ---------------------------------------------------------------

mxArray *singlelike(const mxArray *a)
{
    return mxCreateNumericArray(mxGetNumberOfDimensions(a), mxGetDimensions(a), mxSINGLE_CLASS,
                                mxREAL);
}

mxArray *singleof(level::Grid g)
{
    const mwSize dims[3] = {static_cast<mwSize>(g.n1), static_cast<mwSize>(g.n2),
                            static_cast<mwSize>(g.n3)};
    return mxCreateNumericArray(3, dims, mxSINGLE_CLASS, mxREAL);
}

mxArray *doubles(const double *x, int rows, int columns)
{
    const mwSize dims[2] = {static_cast<mwSize>(rows), static_cast<mwSize>(columns)};
    mxArray *r = mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxREAL);
    double *d = static_cast<double *>(mxGetData(r));
    for (int i = 0; i < rows * columns; ++i) d[i] = x[i];
    return r;
}

float *data(mxArray *a) { return static_cast<float *>(mxGetData(a)); }
const float *data(const mxArray *a) { return static_cast<const float *>(mxGetData(a)); }

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    char name[32];
    if (nrhs < 1 || !textof(prhs[0], name, sizeof name))
        fail("flowlevel:operation", "The first input must name an operation.");
    int opi = 0;
    while (opi < kOpCount && std::strcmp(name, kOperations[opi].name) != 0) ++opi;
    if (opi == kOpCount) {
        if (!name[0]) fail("flowlevel:operation", "There is no operation of that name.");
        fail("flowlevel:operation", "There is no operation '%s'.", name);
    }
    const Op op = static_cast<Op>(opi);
    const Operation &o = kOperations[op];

    // The arrays run up to the first name.
    int arrays = 0;
    while (1 + arrays < nrhs && !mxIsChar(prhs[1 + arrays])) ++arrays;
    if (arrays != o.arrays) {
        char list[32] = "";
        for (int i = 0; i < o.arrays; ++i)
            std::snprintf(list + std::strlen(list), sizeof list - std::strlen(list), "%s%s",
                          i ? ", " : "", o.arraynames[i]);
        fail("flowlevel:nargin", "'%s' takes %d array%s (%s) before its parameters.", o.name,
             o.arrays, o.arrays == 1 ? "" : "s", list);
    }
    const int first = 1 + arrays;
    if ((nrhs - first) % 2 != 0)
        fail("flowlevel:nargin", "The parameters of '%s' come in name/value pairs.", o.name);
    if (nlhs > o.outputs || nlhs < o.fewest) {
        if (o.fewest == o.outputs)
            fail("flowlevel:nargout", "'%s' gives %d output%s.", o.name, o.outputs,
                 o.outputs == 1 ? "" : "s");
        if (o.fewest == 0)
            fail("flowlevel:nargout", "'%s' gives at most %d output%s.", o.name, o.outputs,
                 o.outputs == 1 ? "" : "s");
        fail("flowlevel:nargout", "'%s' gives %d or %d outputs.", o.name, o.fewest, o.outputs);
    }

    const mxArray *const *in = prhs + 1;
    const bool dbl = o.doubles && mxGetClassID(in[0]) == mxDOUBLE_CLASS;
    for (int i = 0; i < arrays; ++i) {
        const mxClassID c = mxGetClassID(in[i]);
        if (dbl ? c != mxDOUBLE_CLASS : c != mxSINGLE_CLASS)
            fail("flowlevel:class", "Input %d (%s) must be %s.", i + 2, o.arraynames[i],
                 dbl ? "of the class of input 2"
                     : o.doubles ? "a single or double array" : "a single-precision array");
        if (mxIsComplex(in[i]))
            fail("flowlevel:class", "Input %d (%s) must be real, not complex.", i + 2,
                 o.arraynames[i]);
    }
    const mxArray *lead = in[0];
    const int nd = static_cast<int>(mxGetNumberOfDimensions(lead));
    // The warp's operations take volumes of channels, B and A of n1 x n2 x n3
    // x channels, each channel a volume of the field's grid.
    const bool channelled = ((o.reads & bit(kCorrect)) || op == kReduce) && nd == 4;
    if ((nd > 3 && !channelled) || mexargs::count(lead) == 0 ||
        mexargs::count(lead) >= mexargs::kTooMany)
        fail("flowlevel:size",
             (o.reads & bit(kCorrect)) || op == kReduce
                 ? "Input 2 (%s) must be a non-empty 2-D, 3-D or 4-D array of fewer than 2^31 elements."
                 : "Input 2 (%s) must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.",
             o.arraynames[0]);
    // The array whose size the field, a volume parameter and the outputs of
    // one volume take: the field's first component where B has channels.
    const int gridarg = channelled && arrays > 2 ? 2 : 0;
    const mxArray *grid = in[gridarg];
    for (int i = 1; i < arrays; ++i) {
        if (channelled && i >= 2) {
            if (!samesize(in[i], grid) || mxGetNumberOfDimensions(grid) > 3 ||
                mexargs::extent(grid, 0) != mexargs::extent(lead, 0) ||
                mexargs::extent(grid, 1) != mexargs::extent(lead, 1) ||
                mexargs::extent(grid, 2) != mexargs::extent(lead, 2))
                fail("flowlevel:size",
                     "Input %d (%s) must be of the size of one channel of input 2 (%s).", i + 2,
                     o.arraynames[i], o.arraynames[0]);
        } else if (!samesize(in[i], lead)) {
            fail("flowlevel:size", "Input %d (%s) must be of the size of input 2 (%s).", i + 2,
                 o.arraynames[i], o.arraynames[0]);
        }
    }
    checkfinite(o, in);
    const int64_t voxels = mexargs::elements(lead, 0, 3);
    const int channels = channelled ? static_cast<int>(mexargs::extent(lead, 3)) : 1;

    Value value[kParamCount];
    uint32_t given = 0;
    for (int i = first; i < nrhs; i += 2) {
        char pname[32];
        if (!textof(prhs[i], pname, sizeof pname) || !pname[0])
            fail("flowlevel:parameter", "Input %d must name a parameter of '%s'.", i + 1, o.name);
        int p = 0;
        while (p < kParamCount && std::strcmp(pname, kParameters[p].name) != 0) ++p;
        if (p == kParamCount || !(o.reads & bit(static_cast<Param>(p))))
            fail("flowlevel:parameter", "'%s' has no parameter '%s'.", o.name, pname);
        if (given & bit(static_cast<Param>(p)))
            fail("flowlevel:parameter", "The parameter '%s' is given twice.", pname);
        given |= bit(static_cast<Param>(p));
        value[p] = kParameters[p].kind == Kind::Volume
                       ? readvolume(kParameters[p], prhs[i + 1], grid, o.arraynames[gridarg])
                       : readvalue(kParameters[p], prhs[i + 1]);
    }
    for (int p = 0; p < kParamCount; ++p)
        if ((o.reads & bit(static_cast<Param>(p))) && !(given & bit(static_cast<Param>(p))))
            fail("flowlevel:missing", "'%s' needs the parameter '%s'.", o.name,
                 kParameters[p].name);
    const auto x = [&](Param p, int i = 0) { return value[p].x[i]; };

    level::Grid to{1, 1, 1};
    if (o.reads & bit(kSize)) {
        to = level::Grid{static_cast<int32_t>(x(kSize)), static_cast<int32_t>(x(kSize, 1)),
                         static_cast<int32_t>(x(kSize, 2))};
        // In double: three extents of up to 2^24 overflow 64 bits.
        if (op == kDescribe &&
            double(to.n1) * to.n2 * to.n3 * level::kDescriptorChannels >= double(mexargs::kTooMany))
            fail("flowlevel:size", "'describe' gives %d channels of V: fewer than 2^31 elements in all.",
                 level::kDescriptorChannels);
        if (double(to.n1) * to.n2 * to.n3 * channels >= double(mexargs::kTooMany))
            fail("flowlevel:range", "The parameter 'size' must give fewer than 2^31 voxels.");
    }

    if (op == kDescribe && double(voxels) * level::kDescriptorChannels >= double(mexargs::kTooMany))
        fail("flowlevel:size", "'describe' gives %d channels of V: fewer than 2^31 elements in all.",
             level::kDescriptorChannels);

    // Every check has passed: from here on, only the work and its outputs.
    const level::Grid g{static_cast<int32_t>(mexargs::extent(lead, 0)),
                        static_cast<int32_t>(mexargs::extent(lead, 1)),
                        static_cast<int32_t>(mexargs::extent(lead, 2))};
    int threads = static_cast<int>(x(kThreads));
    if (threads == 0) threads = level::cpucount();
    const bool moved = (o.reads & bit(kMotion)) && value[kMotion].n == 12;
    double T[12] = {};
    if (moved)
        for (int q = 0; q < 12; ++q) T[q] = x(kMotion, q);
    const float f = (o.reads & bit(kScale)) ? static_cast<float>(x(kScale)) : 1.0f;
    bool done = true;
    double res = 0;

    if (o.reads & bit(kCorrect)) {
        level::WarpSpec spec;
        spec.f = f;
        spec.affine = moved;
        for (int q = 0; q < 12; ++q) spec.T[q] = T[q];
        spec.correct = x(kCorrect) != 0;
        spec.local = x(kLocal) != 0;
        for (int d = 0; d < 3; ++d) spec.window[d] = x(kWindow, d);
        spec.tau = x(kShrink);
        spec.mask = value[kMask].volume;
        spec.channels = channels;
        spec.bins = static_cast<int>(x(kBins));
        level::TensorSpec tensor{};
        if (o.reads & bit(kEpsilon)) tensor.inveps = static_cast<float>(1 / x(kEpsilon));
        if (o.reads & bit(kRho)) {
            tensor.robust = x(kRobust) != 0;
            tensor.gain = static_cast<float>(x(kGain));
            tensor.rho = x(kRho);
        }
        const float *b = data(in[0]), *a = data(in[1]), *u = data(in[2]), *v = data(in[3]),
                    *w = data(in[4]);
        // With 'scaling', B and A are the volumes as given and the scaled
        // ones the work reads are made here, so the caller need not hold
        // them. 'step' on one channel makes them in the tensor's first two
        // fields, which the tensor writes only once B and A are read no more
        // (see tensorlevel); the other operations, and 'step' on channels,
        // in a temporary.
        const bool scaling = value[kScaling].n == 4;
        const int64_t values = voxels * channels;
        const auto scale = [&](float *into) {
            level::scalelevel(b, values, x(kScaling), x(kScaling, 1), threads, into);
            level::scalelevel(a, values, x(kScaling, 2), x(kScaling, 3), threads, into + values);
            b = into;
            a = into + values;
        };
        float *scratch = nullptr;
        if (scaling && (op != kStep || channels > 1)) {
            scratch = static_cast<float *>(std::malloc(2 * static_cast<size_t>(values) * sizeof(float)));
            if (!scratch) fail("flowlevel:memory", "Out of memory for the level's temporaries.");
            scale(scratch);
        }
        if (op == kTensor) {
            float *J[9];
            for (int q = 0; q < 9; ++q) J[q] = data(plhs[q] = singlelike(grid));
            done = level::tensorlevel(b, a, u, v, w, g, spec, tensor, threads, J, &res);
            if (done) plhs[9] = doubles(&res, 1, 1);
        } else if (op == kStep) {
            // The tensor stays in the module; the outputs are made once its
            // temporaries are gone, so that the peak is the tensor and one
            // field beside the caller's.
            float *store = static_cast<float *>(std::malloc(9 * static_cast<size_t>(voxels) * sizeof(float)));
            done = store != nullptr;
            float *J[9];
            for (int q = 0; q < 9; ++q) J[q] = store + q * voxels;
            if (done && scaling && !scratch) scale(J[0]);
            if (done) done = level::tensorlevel(b, a, u, v, w, g, spec, tensor, threads, J, &res);
            if (done) {
                float *F[3];
                for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(grid));
                level::SolveSpec solve;
                solve.sweeps = x(kSweeps);
                solve.alpha = x(kAlpha);
                solve.omega = x(kOmega);
                solve.scaled = false;
                for (int d = 0; d < 3; ++d) {
                    solve.r[d] = static_cast<float>(x(kUnits, d));
                    solve.scaled = solve.scaled || x(kUnits, d) != 1;
                }
                double extent[4];
                done = level::solvelevel(J, u, v, w, g, solve, f, threads, F[0], F[1], F[2], extent);
                if (done) {
                    plhs[3] = doubles(&res, 1, 1);
                    plhs[4] = doubles(extent, 1, 4);
                }
            }
            std::free(store);
        } else if (op == kRigid) {
            double H[36], rhs[6], centre[3], spacing[3];
            for (int d = 0; d < 3; ++d) {
                centre[d] = x(kCentre, d);
                spacing[d] = x(kSpacing, d);
            }
            done = level::rigidlevel(b, a, u, v, w, g, spec, tensor.inveps, spacing, centre,
                                     threads, H, rhs);
            if (done) {
                plhs[0] = doubles(H, 6, 6);
                plhs[1] = doubles(rhs, 6, 1);
            }
        } else if (op == kWarp) {
            float *F[3];
            for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(lead));
            done = level::warplevel(b, a, u, v, w, g, spec, threads, F[0], F[1], F[2], &res);
        } else {
            done = level::warplevel(b, a, u, v, w, g, spec, threads, nullptr, nullptr, nullptr,
                                    &res);
            if (done) plhs[0] = doubles(&res, 1, 1);
        }
        std::free(scratch);
    } else if (op == kReduce) {
        // Channel by channel.
        const mwSize dims[4] = {static_cast<mwSize>(to.n1), static_cast<mwSize>(to.n2),
                                static_cast<mwSize>(to.n3), static_cast<mwSize>(channels)};
        plhs[0] = mxCreateNumericArray(channels > 1 ? 4 : 3, dims, mxSINGLE_CLASS, mxREAL);
        const int64_t from = voxels, into = int64_t(to.n1) * to.n2 * to.n3;
        for (int c = 0; c < channels && done; ++c)
            done = level::reducelevel(data(in[0]) + c * from, g, to, threads,
                                      data(plhs[0]) + c * into);
    } else if (op == kExpand) {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singleof(to));
        done = level::expandlevel(data(in[0]), data(in[1]), data(in[2]), g, to, threads, F[0],
                                  F[1], F[2]);
    } else if (op == kNormalise) {
        float *F[2];
        for (int q = 0; q < 2; ++q) F[q] = data(plhs[q] = singlelike(lead));
        double scaling[2];
        if (dbl)
            done = level::normaliselevel(static_cast<const double *>(mxGetData(in[0])),
                                         static_cast<const double *>(mxGetData(in[1])), g,
                                         threads, F[0], F[1], scaling);
        else
            done = level::normaliselevel(data(in[0]), data(in[1]), g, threads, F[0], F[1],
                                         scaling);
        if (done && nlhs > 2) plhs[2] = doubles(scaling, 1, 2);
    } else if (op == kSmooth) {
        plhs[0] = singlelike(lead);
        done = level::smoothlevel(data(in[0]), g, x(kSigma), threads, data(plhs[0]));
    } else if (op == kNoise) {
        double fine[2];
        done = level::noiselevel(data(in[0]), g, x(kFloor), threads, fine);
        if (done) plhs[0] = doubles(fine, 1, 2);
    } else if (op == kInvert) {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(lead));
        double report[2];
        done = level::invertlevel(data(in[0]), data(in[1]), data(in[2]), g,
                                  static_cast<int>(x(kIterations)), x(kTolerance), threads, F[0],
                                  F[1], F[2], report);
        if (done) plhs[3] = doubles(report, 1, 2);
    } else if (op == kDescribe) {
        const mwSize dims[4] = {static_cast<mwSize>(to.n1), static_cast<mwSize>(to.n2),
                                static_cast<mwSize>(to.n3),
                                static_cast<mwSize>(level::kDescriptorChannels)};
        plhs[0] = mxCreateNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
        done = level::describelevel(data(in[0]), g, x(kSigma), x(kFloor), to, threads,
                                    data(plhs[0]));
    } else if (op == kResample) {
        const bool mapped = value[kMap].n == 12;
        double M[12] = {};
        if (mapped)
            for (int q = 0; q < 12; ++q) M[q] = x(kMap, q);
        plhs[0] = singleof(to);
        done = level::resamplelevel(data(in[0]), g, mapped, M, to, threads, data(plhs[0]));
    } else {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(lead));
        level::finishlevel(data(in[0]), data(in[1]), data(in[2]), g, f, moved, T, threads, F[0],
                           F[1], F[2]);
    }
    if (!done) fail("flowlevel:memory", "Out of memory for the level's temporaries.");
}
