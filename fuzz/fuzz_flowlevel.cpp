// Drives flowlevel's mexFunction four ways: with arbitrary inputs (any
// count, class and shape, names among them); with calls one or two defects
// away from a valid one, each of which must be refused with the identifier
// of one of its defects; with valid calls of every operation of the module's
// table on grids from one voxel to two blocks of slices, with edge values in
// the volumes, fields and parameters, the parameters in any order; and with
// calls of 'describe', 'invert' and 'resample' at the edges (non-finite,
// huge and tiny values, volumes scaled by 1e20 or 1e-20, parameters at the
// ends of single's range and double's, complex arrays and values), which
// must give what a valid call gives or be refused by one of the module's
// identifiers. Every call given more than one thread must give the bits of
// the same call on one. Grids stay at 34200 voxels or fewer; expansions and
// resamplings (to 2.4 times the voxels at most), reductions to one voxel,
// integration and smoothing scales above 3 voxels, and solver sweeps and
// inversions of more than 3 iterations (64 at most) are made on grids of
// 5000 or fewer, so that no input runs long.

#define FUZZ_PATH_NAMES                                                                        \
    "operation", "nargin", "nargout", "class", "size", "parameter", "value", "range", "missing", \
        "warp", "residual", "tensor", "step", "rigid", "reduce", "expand", "finish",           \
        "normalise", "smooth", "noise", "invert", "resample", "describe", "align", "correct",  \
        "local",                                                                               \
        "coarse", "motion", "mask", "robust", "integrate", "slices", "scaled", "doubles",      \
        "scaling", "plane", "blocks", "threads", "edge-describe", "edge-invert",               \
        "edge-resample", "complex-describe", "complex-invert", "complex-resample"

#include <algorithm>

#include "flowleveltable.h"
#include "harness.h"

using namespace harness;

namespace {

// ---- what the module offers --------------------------------------------------

// The operations and parameters are the module's own (flowleveltable.h):
// their names, the arrays each operation takes, its outputs and what it
// reads, each parameter's kind. What the target adds is how it draws values.
namespace fl = flowlevel;
using fl::Kind;
using fl::kOperations;
using fl::kOpCount;
using fl::kParameters;
using fl::Op;
using fl::Operation;
using fl::kAlign;
using fl::kDescribe;
using fl::kInvert;
using fl::kNoise;
using fl::kResample;
using fl::kResidual;
using fl::kRigid;
using fl::kStep;
using fl::kTensor;
using fl::kWarp;

// The module's parameters, by the names the checks below use.
namespace param {
constexpr fl::Param centre = fl::kCentre, spacing = fl::kSpacing, size = fl::kSize,
                    map = fl::kMap, units = fl::kUnits, sweeps = fl::kSweeps,
                    alpha = fl::kAlpha, omega = fl::kOmega, sigma = fl::kSigma,
                    floor = fl::kFloor, iterations = fl::kIterations,
                    tolerance = fl::kTolerance, robust = fl::kRobust, rho = fl::kRho,
                    correct = fl::kCorrect, local = fl::kLocal, epsilon = fl::kEpsilon,
                    gain = fl::kGain, factor = fl::kFactor, window = fl::kWindow,
                    shrink = fl::kShrink, threads = fl::kThreads, motion = fl::kMotion,
                    mask = fl::kMask, bins = fl::kBins, scaling = fl::kScaling,
                    edge = fl::kEdge, axes = fl::kAxes;
constexpr int count = fl::kParamCount;
}  // namespace param

constexpr uint32_t bit(int p) { return uint32_t(1) << p; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<double> kFlagsOutside = {2.0, -1.0, 0.5, kNaN};
const std::vector<double> kVoxelScales = {0.0, 0.5, 1.0, 2.0, 3.7, 12.0, 40.0};
const std::vector<double> kShrinks = {0.02, 0.0, 1.0, 1e30};
const std::vector<double> kFactorsOutside = {-1.0, 2e30, 1e39, kNaN, kInf};
const std::vector<double> kScalesOutside = {-0.5, 2e6, 1e20, kNaN, kInf};
const std::vector<double> kMapEntries = {0.0, 0.0, 1.0, 1.0, -1.0, 0.5, 0.02,
                                         -0.03, 1.5, 3.0, -7.0, 1e9, -1e9};
const std::vector<double> kMapsOutside = {1.5e9, -1e10, 1e20, 1e39, kNaN, kInf};

// How a call draws the values of one of the module's parameters.
struct Draws {
    fl::Param p;
    std::vector<double> good;  // what the values of a valid call are drawn from
    std::vector<double> bad;   // values outside the parameter's range
    bool costly;               // values above 3 only on grids of 5000 voxels or fewer
};

// In the order a call draws their values: what only some operations read
// first, so that short inputs reach it. Sweeps stay bounded: with no cap
// (Inf) a system the solver does not settle (one with a NaN, say) never
// ends. Flags, masks and the grid of a reduction, expansion or resampling
// draw their values themselves; the maps draw their entries from their rows.
const Draws kDraws[] = {
    {param::centre, {0.0, 1.0, 2.5, -3.0, 8.5, 1e9, -1e9}, {2e9, -kInf, kNaN}, false},
    {param::spacing, {1.0, 0.5, 2.0, 1e-9, 1e9}, {0.0, 1e-10, 2e9, kNaN}, false},
    {param::size, {}, {0.0, 2.5, 16777217.0, -1.0, kNaN}, false},
    {param::map, kMapEntries, kMapsOutside, false},
    {param::units, {1.0, 1.0, 1.5, 3.0, 1e6}, {0.5, 0.0, 2e6, kNaN}, false},
    {param::sweeps, {3.0, 0.0, 1.0, 2.5, 10.0, 64.0}, {-1.0, -kInf, kNaN}, true},
    {param::alpha, {0.3, 1e-30, 1.0, 1e30, 0.0075}, {0.0, 1e-31, 2e30, kNaN, kInf}, false},
    {param::omega, {1.8, 1.0, 1.999, 1e-6, 0.5}, {0.0, 2.0, -1.0, kNaN}, false},
    {param::sigma, kVoxelScales, kScalesOutside, true},
    {param::floor, kShrinks, kFactorsOutside, false},
    {param::iterations, {1, 3, 2, 10, 64}, {0.0, 1.5, 1000001.0, -1.0, kNaN}, true},
    {param::tolerance, {0.0, 1e-3, 0.01, 0.5, 1e6}, {-1.0, 2e6, 1e39, kNaN, kInf}, false},
    {param::robust, {}, kFlagsOutside, false},
    {param::rho, kVoxelScales, kScalesOutside, true},
    {param::correct, {}, kFlagsOutside, false},
    {param::local, {}, kFlagsOutside, false},
    {param::epsilon, {0.2, kInf, 1.0, 1e-30, 2.0}, {0.0, 1e-31, -1.0, kNaN}, false},
    {param::gain, {10.0, 1.0, 0.0, 1e30}, kFactorsOutside, false},
    {param::factor, {1.0, 1.0, 0.5, -1.0, 2.0, 0.0, 1e-3, 10.0, 1e30, -1e300},
     {kNaN, kInf, -kInf}, false},
    {param::window, {0.0, 1.0, 2.4, 2.5, 5.0, 6.1, 7.5, 12.5, 100.0, 1e6},
     {-1.0, 1.5e6, kNaN, kInf}, false},
    {param::shrink, kShrinks, {-1e-3, 2e30, kNaN, kInf}, false},
    {param::threads, {1, 1, 2, 3, 0, 7, 1024}, {-1.0, 1025.0, 1.5, kNaN}, false},
    {param::motion, kMapEntries, kMapsOutside, false},
    {param::mask, {}, {0.5, 2.0, -1.0, kNaN, kInf}, false},
    {param::bins, {0, 0, 0, 8, 64, 1, 4096}, {-1.0, 4097.0, 2.5, kNaN}, false},
    // Means and factors of a scaling, up to ones that take values past single's range.
    {param::scaling, {0.0, 1.0, 0.5, -3.0, 400.0, 0.01, 0.0, 2.0, 1e30, -1e30},
     {kNaN, kInf, -kInf}, false},
    // The measure's edge scales, from a small fraction of the mean gradient to a large multiple.
    {param::edge, {1.0, 0.5, 1e-6, 3.0, 1e6}, {0.0, -1.0, 2e6, kNaN, kInf}, false},
    // The measure's weights of the gradients' components: mostly whole axes or none.
    {param::axes, {1.0, 1.0, 0.0, 0.5, 1e-6}, {-1e-6, -1.0, 1.5, kNaN, kInf}, false},
};
constexpr int kDrawCount = sizeof kDraws / sizeof kDraws[0];

// Each of the module's parameters has its row of draws, one only: a
// parameter the module adds, or one it drops, stops the target at its
// start, before any input.
struct DrawIndex {
    int row[param::count];
    DrawIndex()
    {
        for (int &r : row) r = -1;
        for (int k = 0; k < kDrawCount; ++k) {
            check(row[kDraws[k].p] < 0, "two rows of draws for one parameter",
                  kParameters[kDraws[k].p].name);
            row[kDraws[k].p] = k;
        }
        for (int p = 0; p < param::count; ++p)
            check(row[p] >= 0, "no draws for the module's parameter", kParameters[p].name);
    }
};
const DrawIndex kDrawIndex;

const Draws &drawsof(int p) { return kDraws[kDrawIndex.row[p]]; }

// The operations among the paths (FUZZ_PATH_NAMES) are the module's, in its
// order: checked at the start as the draws are.
// Indices into FUZZ_PATH_NAMES: the rejections, each by its identifier
// "flowlevel:NAME"; the operations, by Op; then parts of them.
enum LevelPath {
    kOperation, kNargin, kNargout, kClass, kSize, kParameter, kValue, kRange, kMissing,
    kFirstOp,                    // + Op
    kCorrect = kFirstOp + kOpCount,  // the correction of linear interpolation, along three axes
    kLocal,      // intensity matching on the grid itself
    kCoarse,     // intensity matching on a coarser grid along some axis
    kMotion,     // the points of a global motion or of a resampling's map
    kMask,       // the voxels a mask leaves out of the data term
    kRobust,     // Charbonnier weights
    kIntegrate,  // the tensor smoothed along the first two axes
    kSlices,     // and along the slices
    kScaled,     // the increment for voxels that are not cubic
    kDoubles,    // double volumes normalised
    kScaling,    // volumes scaled in the module before a warp
    kPlane,      // a 2-D level (one slice)
    kBlocks,     // more than one block of slices
    kThreads,    // shared among threads
    // 'describe', 'invert' and 'resample' on volumes with NaN, an infinity, a
    // value of 1e20 or more and one of 1e-20 or less, and parameters at the
    // ends of their ranges or beyond; then with complex arrays or values
    kEdge,
    kComplex = kEdge + 3,
};
static_assert(kComplex + 3 == kPathCount, "a name for every path");
constexpr int kRejections = kFirstOp;

// The operations of the edge cases, in the order of their paths.
constexpr Op kEdgeOps[] = {kDescribe, kInvert, kResample};

struct PathsOfOperations {
    PathsOfOperations()
    {
        for (int op = 0; op < kOpCount; ++op)
            check(std::string(kPathNames[kFirstOp + op]) == kOperations[op].name,
                  "the paths do not name the module's operations in its order",
                  kOperations[op].name);
    }
};
const PathsOfOperations kPathsOfOperations;

// ---- calls -------------------------------------------------------------------

// A char row of s, or an array of the given shape holding s's characters
// (the rest left 0).
Array text(const std::string &s, std::vector<int> dims = {})
{
    if (dims.empty()) dims = {s.empty() ? 0 : 1, static_cast<int>(s.size())};
    Array a = makearray(mxCHAR_CLASS, dims);
    mxChar *c = mxGetChars(a.get());
    for (size_t i = 0; i < a.size() && i < s.size(); ++i) c[i] = static_cast<unsigned char>(s[i]);
    return a;
}

// Any parameter's name.
Array anyparametername(FuzzedDataProvider &in)
{
    return text(kParameters[in.ConsumeIntegralInRange(0, param::count - 1)].name);
}

// One of n indices.
size_t anyindex(FuzzedDataProvider &in, size_t n)
{
    return in.ConsumeIntegralInRange<size_t>(0, n - 1);
}

// Names that are neither an operation nor a parameter: other spellings, the
// old name of the step, one of 32 characters (longer than a name can be) and
// one of 31.
const char *const kStrangers[] = {
    "", "Warp", "warps", "war", "increment", "normalize", "P", "threads ", " factor", "SIZE",
    "sweep", "motions", "residualresidualresidualresidual", "thirty-one-characters-long-name"};

// What an operation's parameter may not be called: a stranger, an
// operation's name, or a parameter the operation does not read.
std::string unknownname(FuzzedDataProvider &in, Op op)
{
    std::vector<const char *> names(std::begin(kStrangers), std::end(kStrangers));
    for (const Operation &o : kOperations) names.push_back(o.name);
    for (int p = 0; p < param::count; ++p)
        if (!(kOperations[op].reads & bit(p))) names.push_back(kParameters[p].name);
    return names[anyindex(in, names.size())];
}

// A char array that spells name but names nothing: two rows, a column, along
// the third dimension, or with one unit no plain character: NUL, a control
// character, DEL, a letter beyond ASCII, 0xffff, or the name's own letter
// plus 256, which a cast to char would take for it.
Array spoiledname(FuzzedDataProvider &in, const std::string &name)
{
    const int n = static_cast<int>(name.size());
    const int variant = in.ConsumeIntegralInRange(0, 4);
    if (variant == 0) return text(name + name, {2, n});
    if (variant == 1) return text(name, {n, 1});
    if (variant == 2) return text(name, {1, 1, n});
    Array a = text(name);
    mxChar &c = mxGetChars(a.get())[anyindex(in, n)];
    constexpr mxChar kUnits[] = {0, 0x1f, 0x7f, 0xe9, 0xffff};
    c = variant == 4 ? static_cast<mxChar>(c + 0x100) : in.PickValueInArray(kUnits);
    return a;
}

// The values of one parameter: up to 12 doubles, and how many; for a mask,
// its n values and shape.
struct Value {
    double x[12];
    int n;
    std::vector<float> volume = {};
    std::vector<int> dims = {};
};

// The host array of v for a parameter of the given kind: a double scalar,
// three doubles as a row, a 3x4 map, a single volume or (double) []. With
// in, a flag is logical or double, three doubles a row, a column or along
// the third dimension, and no mask a double or a single [].
Array valuearray(Kind kind, const Value &v, FuzzedDataProvider *in = nullptr)
{
    if (kind == Kind::Volume) {
        const bool single = v.n || (in && in->ConsumeBool());
        Array a = makearray(single ? mxSINGLE_CLASS : mxDOUBLE_CLASS,
                            v.n ? v.dims : std::vector<int>{0, 0});
        std::copy(v.volume.begin(), v.volume.end(), a.floats());
        return a;
    }
    std::vector<int> dims = {1, 1};
    if (kind == Kind::Map) dims = v.n ? std::vector<int>{3, 4} : std::vector<int>{0, 0};
    if (kind == Kind::Four) dims = v.n ? std::vector<int>{1, 4} : std::vector<int>{0, 0};
    if (v.n == 3) {
        static const std::vector<int> kForms[] = {{1, 3}, {3, 1}, {1, 1, 3}};
        dims = kForms[in ? in->ConsumeIntegralInRange(0, 2) : 0];
    }
    const bool logical = kind == Kind::Flag && in && in->ConsumeBool();
    Array a = makearray(logical ? mxLOGICAL_CLASS : mxDOUBLE_CLASS, dims);
    for (int i = 0; i < v.n; ++i) {
        if (logical)
            static_cast<uint8_t *>(mxGetData(a.get()))[i] = v.x[i] != 0;
        else
            static_cast<double *>(mxGetData(a.get()))[i] = v.x[i];
    }
    return a;
}

// Grids: thin axes (1, 2, 3, 4, 5) everywhere, a few of two blocks of slices
// (2^15 voxels each; of 256 and one slice in {16, 8, 257}) and some of planes
// larger than a block.
constexpr int kExtents[] = {1, 2, 3, 4, 5, 6, 7, 9, 12, 17};
constexpr int kBlockGrids[][3] = {{4, 4, 2100}, {1, 2, 16500}, {16, 8, 257},
                                  {1, 1, 33000}, {190, 180, 1}, {33, 1000, 1},
                                  {3, 11, 1000}, {200, 170, 1}};

// Values that keep points inside, and edge values.
constexpr float kTame[] = {0.0f, 0.0f, 0.25f, -0.25f, 0.5f, 1.0f, -1.0f, 0.125f, 2.0f, -3.0f, 0.7f};

// n values: zeros, a repeated pattern of tame or edge values, or tame random
// steps; then up to three edge values anywhere.
std::vector<float> anyvalues(FuzzedDataProvider &in, size_t n)
{
    std::vector<float> v(n, 0.0f);
    const int mode = in.ConsumeIntegralInRange(0, 3);
    if (mode == 1 || mode == 2) {
        std::vector<float> pattern(in.ConsumeIntegralInRange(1, 16));
        for (float &x : pattern) x = mode == 1 ? in.PickValueInArray(kTame) : anyfloat(in);
        for (size_t i = 0; i < n; ++i) v[i] = pattern[i % pattern.size()];
    } else if (mode == 3) {
        uint32_t state = in.ConsumeIntegral<uint32_t>() | 1;
        for (float &x : v) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 8) * (4.0f / 16777216.0f) - 2.0f;
        }
    }
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k)
        v[anyindex(in, n)] = anyfloat(in);
    return v;
}

// A valid value of parameter p for a grid of n; small: n has 5000 voxels or
// fewer.
Value anyvalue(FuzzedDataProvider &in, int p, const int n[3], bool small)
{
    const fl::Parameter &P = kParameters[p];
    const Draws &D = drawsof(p);
    Value v{{}, P.kind == Kind::Three || P.kind == Kind::WholeThree ? 3 : 1};
    if (P.kind == Kind::Flag) {
        v.x[0] = in.ConsumeBool();
    } else if (P.kind == Kind::Map) {
        // Mostly none; else near the identity, or any entries of the table.
        v.n = in.ConsumeIntegralInRange(0, 3) == 3 ? 12 : 0;
        const bool near = v.n && !in.ConsumeBool();
        for (int q = 0; q < v.n; ++q) {
            const double identity = q % 4 == 0 && q < 9 ? 1.0 : 0.0;
            v.x[q] = near ? identity + (in.ConsumeIntegralInRange(0, 3) == 3
                                            ? 0.01 * in.ConsumeIntegralInRange(-50, 50)
                                            : 0.0)
                          : D.good[anyindex(in, D.good.size())];
        }
    } else if (P.kind == Kind::Four) {
        // Mostly none; else any entries of the table.
        v.n = in.ConsumeIntegralInRange(0, 3) == 3 ? 4 : 0;
        for (int q = 0; q < v.n; ++q) v.x[q] = D.good[anyindex(in, D.good.size())];
    } else if (P.kind == Kind::Volume) {
        // Mostly none; else a repeated pattern of 1, 0 and -0 (all ones or
        // all zeros among them).
        v.n = in.ConsumeIntegralInRange(0, 3) == 3 ? n[0] * n[1] * n[2] : 0;
        if (v.n) {
            constexpr float kMarks[] = {1.0f, 0.0f, -0.0f};
            std::vector<float> pattern(in.ConsumeIntegralInRange(1, 8));
            for (float &x : pattern) x = in.PickValueInArray(kMarks);
            for (int i = 0; i < v.n; ++i) v.volume.push_back(pattern[i % pattern.size()]);
            v.dims = hostshape({n[0], n[1], n[2]});
        }
    } else if (P.kind == Kind::WholeThree) {
        // The grid of a reduction, expansion or resampling: each extent of
        // n, half of it, or on small grids also a longer one or 1 (the
        // smoothing before a reduction by s costs about 3 / s operations per
        // voxel, so large grids are only halved).
        for (int d = 0; d < 3; ++d) {
            const int change = in.ConsumeIntegralInRange(0, 3) % (small ? 4 : 2);
            v.x[d] = change == 1 ? std::max(1, n[d] / 2) : change == 2 ? n[d] + 1 + n[d] / 3
                     : change == 3 ? 1 : n[d];
        }
    } else {
        for (int i = 0; i < v.n; ++i) {
            const double x = D.good[anyindex(in, D.good.size())];
            v.x[i] = D.costly && !small && x > 3 ? 3 : x;
        }
    }
    return v;
}

struct Pair {
    int p;  // param::count for a name the operation does not know
    Array name, value;
};

// A call as it is built, before the inputs are laid out: the operation's
// name, the arrays, the name/value pairs, and an input added or taken off at
// the end.
struct Call {
    Op op;
    int n[3];
    std::vector<int> shape;  // of the arrays
    mxClassID arrayclass;
    Value values[param::count];  // of the parameters the operation reads
    Array name;
    std::vector<Array> arrays;
    std::vector<Pair> pairs;
    int nlhs;
    Array extra;
    bool droplast = false;

    double x(int p, int i = 0) const { return values[p].x[i]; }

    // Where the value of parameter p lies among the inputs.
    size_t valueat(int p) const
    {
        size_t k = 0;
        while (pairs[k].p != p) ++k;
        return 1 + arrays.size() + 2 * k + 1;
    }

    // The inputs, moved out of the call.
    std::vector<Array> inputs()
    {
        std::vector<Array> in;
        in.push_back(std::move(name));
        for (Array &a : arrays) in.push_back(std::move(a));
        for (Pair &q : pairs) {
            in.push_back(std::move(q.name));
            in.push_back(std::move(q.value));
        }
        if (extra.get()) in.push_back(std::move(extra));
        if (droplast) in.pop_back();
        return in;
    }
};

// A valid call: the grid, the operation (any, or the one given), the values
// it reads, their pairs in any order, then the arrays.
Call anycall(FuzzedDataProvider &in, int op = -1)
{
    Call c;
    if (in.ConsumeIntegralInRange(0, 15) == 15) {
        const auto &g = kBlockGrids[in.ConsumeIntegralInRange<size_t>(0, 7)];
        for (int d = 0; d < 3; ++d) c.n[d] = g[d];
    } else {
        for (int &e : c.n) e = in.PickValueInArray(kExtents);
        if (in.ConsumeIntegralInRange(0, 3) == 3) c.n[2] = 1;
    }
    const size_t voxels = static_cast<size_t>(c.n[0]) * c.n[1] * c.n[2];
    c.op = static_cast<Op>(op >= 0 ? op : in.ConsumeIntegralInRange(0, kOpCount - 1));
    const Operation &o = kOperations[c.op];
    std::vector<int> order;
    for (const Draws &d : kDraws)
        if (o.reads & bit(d.p)) {
            c.values[d.p] = anyvalue(in, d.p, c.n, voxels <= 5000);
            order.push_back(d.p);
        }
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[anyindex(in, k)]);
    for (int p : order)
        c.pairs.push_back({p, text(kParameters[p].name),
                           valuearray(kParameters[p].kind, c.values[p], &in)});
    c.nlhs = o.fewest < o.outputs && in.ConsumeIntegralInRange(0, 7) == 7 ? o.fewest : o.outputs;
    c.arrayclass = o.doubles && in.ConsumeBool() ? mxDOUBLE_CLASS : mxSINGLE_CLASS;
    c.shape = c.n[2] > 1 ? std::vector<int>{c.n[0], c.n[1], c.n[2]}
                         : std::vector<int>{c.n[0], c.n[1]};
    c.name = text(o.name);
    for (int i = 0; i < o.arrays; ++i) {
        // Fields (the last three of five, or all three) along an axis of
        // extent 1 mostly none: any move leaves it.
        std::vector<float> v = anyvalues(in, voxels);
        const int axis = o.arrays >= 3 ? i - (o.arrays - 3) : -1;
        if (axis >= 0 && c.n[axis] == 1 && in.ConsumeIntegralInRange(0, 7) != 7)
            std::fill(v.begin(), v.end(), 0.0f);
        // The operations whose arrays must be finite ('invert', 'describe')
        // refuse NaN and Inf in them (flowlevel:range): a valid call has none.
        if (o.finite)
            for (float &x : v) x = std::isfinite(x) ? x : 0.0f;
        Array a = makearray(c.arrayclass, c.shape);
        if (c.arrayclass == mxDOUBLE_CLASS)
            std::copy(v.begin(), v.end(), static_cast<double *>(mxGetData(a.get())));
        else
            std::memcpy(a.floats(), v.data(), voxels * sizeof(float));
        c.arrays.push_back(std::move(a));
    }
    return c;
}

// ---- defects -----------------------------------------------------------------

constexpr mxClassID kOtherClasses[] = {
    mxDOUBLE_CLASS, mxSINGLE_CLASS, mxLOGICAL_CLASS, mxINT8_CLASS,  mxUINT8_CLASS,
    mxINT16_CLASS,  mxUINT16_CLASS, mxINT32_CLASS,   mxUINT32_CLASS, mxINT64_CLASS,
    mxUINT64_CLASS, mxCELL_CLASS,   mxSTRUCT_CLASS,  mxFUNCTION_CLASS, mxUNKNOWN_CLASS};

// A class from the table other than c and char.
mxClassID otherclass(FuzzedDataProvider &in, mxClassID c)
{
    const mxClassID o = in.PickValueInArray(kOtherClasses);
    return o == c ? mxUINT8_CLASS : o;
}

// Shapes a value of each kind may not have (a mask: of another grid).
const std::vector<int> kWrongScalars[] = {{1, 2}, {0, 0}, {2, 1}, {1, 1, 2}, {1, 0}};
const std::vector<int> kWrongThrees[] = {{1, 2}, {1, 4}, {2, 2}, {0, 0}, {1, 1}};
const std::vector<int> kWrongMaps[] = {{3, 3}, {4, 3}, {12, 1}, {1, 12}, {2, 6}, {3, 4, 2}, {1, 1}};
const std::vector<int> kWrongFours[] = {{1, 3}, {1, 5}, {1, 1}, {3, 4}, {1, 1, 3}};

std::vector<int> wrongshape(FuzzedDataProvider &in, Kind kind, const int n[3])
{
    if (kind == Kind::Volume)
        return hostshape(in.ConsumeBool() ? std::vector<int>{n[0] + 1, n[1], n[2]}
                                          : std::vector<int>{n[0], n[1], n[2] + 1});
    if (kind == Kind::Map) return in.PickValueInArray(kWrongMaps);
    if (kind == Kind::Four) return in.PickValueInArray(kWrongFours);
    if (kind == Kind::Three || kind == Kind::WholeThree) return in.PickValueInArray(kWrongThrees);
    return in.PickValueInArray(kWrongScalars);
}

// The value of parameter p in c, or where none is given ([]) one for a
// value out of range to go in: the identity map, no change of scale, or a
// mask of ones.
Value given(const Call &c, int p)
{
    Value v = c.values[p];
    if (v.n) return v;
    if (kParameters[p].kind == Kind::Volume) {
        v.n = c.n[0] * c.n[1] * c.n[2];
        v.volume.assign(v.n, 1.0f);
        v.dims = c.shape;
        return v;
    }
    if (kParameters[p].kind == Kind::Four) return {{0, 1, 0, 1}, 4};
    return {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 12};
}

void putoutside(Value &v, size_t i, double bad)
{
    if (v.volume.empty())
        v.x[i] = bad;
    else
        v.volume[i] = static_cast<float>(bad);
}

// Grids of 2^31 voxels or more, each extent in range.
constexpr double kTooLarge[][3] = {
    {65536, 32768, 1}, {16777216, 16777216, 16777216}, {2, 1048576, 1024}};

// The defects of the given kinds (bits of the rejection paths) made in c;
// returns the kinds made, the rejections the call may raise. The pairs lose
// one before the others are spoiled, so that no later change shifts a
// defect; the inputs at the end change last.
uint32_t spoil(FuzzedDataProvider &in, Call &c, uint32_t kinds)
{
    const Operation &o = kOperations[c.op];
    const auto anypair = [&](size_t from = 0) {
        return in.ConsumeIntegralInRange<size_t>(from, c.pairs.size() - 1);
    };
    uint32_t made = 0;
    if (kinds & bit(kMissing)) {
        c.pairs.erase(c.pairs.begin() + anypair());
        made |= bit(kMissing);
    }
    if ((kinds & bit(kValue)) && !c.pairs.empty()) {
        // Another class of the right shape (for a mask, of the arrays' or
        // empty: not single, and when empty not double either), or the
        // right class of a wrong shape.
        Pair &q = c.pairs[anypair()];
        const Kind kind = kParameters[q.p].kind;
        const bool volume = kind == Kind::Volume;
        const mxClassID own = volume ? mxSINGLE_CLASS : mxDOUBLE_CLASS;
        if (in.ConsumeBool()) {
            const std::vector<int> dims =
                !volume ? valuearray(kind, c.values[q.p]).dims()
                        : in.ConsumeBool() ? c.shape : std::vector<int>{0, 0};
            mxClassID cls = otherclass(in, own);
            if (cls == mxLOGICAL_CLASS && kind == Kind::Flag) cls = mxCHAR_CLASS;
            if (cls == mxDOUBLE_CLASS && dims[0] == 0) cls = mxINT8_CLASS;
            q.value = anyarray(in, cls, dims, false);
        } else {
            q.value = anyarray(in, own, wrongshape(in, kind, c.n), false);
        }
        made |= bit(kValue);
    }
    if ((kinds & bit(kRange)) && !c.pairs.empty()) {
        // One value outside the range, or a grid too large.
        Pair &q = c.pairs[anypair()];
        const fl::Parameter &P = kParameters[q.p];
        const Draws &D = drawsof(q.p);
        Value v = given(c, q.p);
        if (P.kind == Kind::WholeThree && in.ConsumeBool()) {
            const auto &g = kTooLarge[in.ConsumeIntegralInRange(0, 2)];
            std::copy(g, g + 3, v.x);
            // An operation of several volumes an output refuses them for
            // the size of what it would give.
            if (o.planes > 1) made |= bit(kSize);
        } else {
            const size_t i = anyindex(in, v.n);
            putoutside(v, i, D.bad[anyindex(in, D.bad.size())]);
        }
        q.value = valuearray(P.kind, v);
        made |= bit(kRange);
    }
    if (kinds & bit(kParameter)) {
        // A name unknown, spoiled or not text (never the first: the arrays
        // would run on through it), a parameter given twice, or one more
        // pair of a name the operation does not know.
        int variant = c.pairs.empty() ? 4 : in.ConsumeIntegralInRange(0, 4);
        if (variant == 2 && c.pairs.size() < 2) variant = 0;
        if (variant == 0) {
            c.pairs[anypair()].name = text(unknownname(in, c.op));
        } else if (variant == 1) {
            Pair &q = c.pairs[anypair()];
            q.name = spoiledname(in, kParameters[q.p].name);
        } else if (variant == 2) {
            c.pairs[anypair(1)].name = anyarray(in, otherclass(in, mxCHAR_CLASS), {1, 1}, false);
        } else if (variant == 3) {
            const size_t k = anypair();
            const int p = c.pairs[k].p;
            Pair twice{p, text(kParameters[p].name), valuearray(kParameters[p].kind, c.values[p])};
            const size_t at = in.ConsumeIntegralInRange<size_t>(k + 1, c.pairs.size());
            c.pairs.insert(c.pairs.begin() + at, std::move(twice));
        } else {
            Pair stranger{param::count, text(unknownname(in, c.op)), doublescalar(1)};
            const size_t at = in.ConsumeIntegralInRange<size_t>(0, c.pairs.size());
            c.pairs.insert(c.pairs.begin() + at, std::move(stranger));
        }
        made |= bit(kParameter);
    }
    if (kinds & bit(kOperation)) {
        // A name of no operation, a spoiled one, the old operation code, or
        // another array.
        const int variant = in.ConsumeIntegralInRange(0, 3);
        if (variant == 0) {
            c.name = in.ConsumeBool() ? text(in.PickValueInArray(kStrangers))
                                      : anyparametername(in);
        } else if (variant == 1) {
            c.name = spoiledname(in, o.name);
        } else if (variant == 2) {
            c.name = doublescalar(c.op + 1);
        } else {
            c.name = anyarray(in, otherclass(in, mxCHAR_CLASS), anydims(in), false);
        }
        made |= bit(kOperation);
    }
    if (kinds & bit(kNargout)) {
        // Any count from 0 to 11 outside [fewest, outputs].
        const int k = in.ConsumeIntegralInRange(0, o.fewest + 10 - o.outputs);
        c.nlhs = k < o.fewest ? k : o.outputs + 1 + (k - o.fewest);
        made |= bit(kNargout);
    }
    if (kinds & bit(kClass)) {
        const size_t i = anyindex(in, c.arrays.size());
        c.arrays[i] = anyarray(in, otherclass(in, c.arrayclass), c.shape, false);
        made |= bit(kClass);
    }
    if (kinds & bit(kSize)) {
        // The first array empty or of five dimensions (four are channels),
        // or another of a shape not its own.
        const size_t i = anyindex(in, c.arrays.size());
        const int *n = c.n;
        std::vector<int> dims;
        if (i == 0) {
            const std::vector<int> firsts[] = {{0, n[1]}, {n[0], n[1], 0}, {n[0], n[1], n[2], 2, 2}};
            dims = in.PickValueInArray(firsts);
        } else {
            dims = in.ConsumeBool() ? std::vector<int>{n[0] + 1, n[1], n[2]}
                                    : std::vector<int>{n[0], n[1], n[2] + 1};
        }
        c.arrays[i] = anyarray(in, c.arrayclass, dims, false);
        made |= bit(kSize);
    }
    if (kinds & bit(kNargin)) {
        // An array fewer or more, or a name or a value fewer (the last input).
        const int variant = in.ConsumeIntegralInRange(0, 3);
        if (variant == 0)
            c.arrays.erase(c.arrays.begin() + anyindex(in, c.arrays.size()));
        else if (variant == 1)
            c.arrays.push_back(anyarray(in, c.arrayclass, c.shape, false));
        else if (variant == 2)
            c.droplast = true;
        else
            c.extra = anyparametername(in);
        made |= bit(kNargin);
    }
    return made;
}

// Each operation spoiled in each way, a feature of its own for libFuzzer:
// the module refuses every operation by the same code, so that coverage
// alone would keep inputs spoiling one operation only.
__attribute__((used, section("__libfuzzer_extra_counters")))
uint8_t spoiledcounters[kOpCount * kRejections];

// ---- checks ------------------------------------------------------------------

// The rejection path of the error the call raised, which must carry one of
// the identifiers.
int rejection(const ModuleCall &call)
{
    const std::string id = mexhostErrorId();
    int k = 0;
    while (k < kRejections && id != std::string("flowlevel:") + kPathNames[k]) ++k;
    check(k < kRejections, "an error without a known identifier", id + ": " + call.outcome.message);
    return k;
}

// The call, for the line printed with FLOWMEX_FUZZ_PATHS=each.
std::string describe(const Call &c, uint32_t defects)
{
    std::string what = std::string(kOperations[c.op].name) + " " + std::to_string(c.n[0]) + " x " +
                       std::to_string(c.n[1]) + " x " + std::to_string(c.n[2]);
    if (c.arrayclass == mxDOUBLE_CLASS) what += " doubles";
    for (const Pair &q : c.pairs) {
        if (q.p == param::count) continue;
        const Value &v = c.values[q.p];
        const Kind kind = kParameters[q.p].kind;
        char value[48];
        std::snprintf(value, sizeof value,
                      v.n == 0                                   ? "[]"
                      : kind == Kind::Map || kind == Kind::Four || kind == Kind::Volume ? "given"
                      : v.n == 3                                 ? "%g %g %g"
                                                                 : "%g",
                      v.x[0], v.x[1], v.x[2]);
        what += std::string(", ") + kParameters[q.p].name + " " + value;
    }
    for (int k = 0; k < kRejections; ++k)
        if (defects & bit(k)) what += std::string(", defect ") + kPathNames[k];
    return what;
}

// A call whose one defect is a value out of range, made valid again: with
// each value the table holds outside the range in each place of each of its
// parameters in turn (the first and last voxels of a mask), and with each
// grid too large, it is refused for the range every time.
void refuseoutside(const Call &c, std::vector<Array> &inputs)
{
    for (const Pair &q : c.pairs)
        inputs[c.valueat(q.p)] = valuearray(kParameters[q.p].kind, c.values[q.p]);
    for (const Pair &q : c.pairs) {
        const fl::Parameter &P = kParameters[q.p];
        const Value v = given(c, q.p);
        std::vector<size_t> places;
        for (int i = 0; i < v.n; ++i)
            if (P.kind != Kind::Volume || i == 0 || i == v.n - 1) places.push_back(i);
        std::vector<Value> outside;
        for (size_t i : places)
            for (double b : drawsof(q.p).bad) {
                outside.push_back(v);
                putoutside(outside.back(), i, b);
            }
        if (P.kind == Kind::WholeThree)
            for (const auto &g : kTooLarge) outside.push_back({{g[0], g[1], g[2]}, 3});
        Array &value = inputs[c.valueat(q.p)];
        for (const Value &w : outside) {
            value = valuearray(P.kind, w);
            const ModuleCall call = callandcheck(module, c.nlhs, inputs);
            // A grid too large for an operation of several volumes an output
            // is refused for the size of what it would give.
            const bool planes = P.kind == Kind::WholeThree && kOperations[c.op].planes > 1;
            check(call.outcome.raised &&
                      (rejection(call) == kRange || (planes && rejection(call) == kSize)),
                  "a value out of range not refused for it", P.name);
        }
        value = valuearray(P.kind, c.values[q.p]);
    }
}

// What one call gave: its single outputs, and its double ones less the
// solver's seconds.
struct Outputs {
    std::vector<const Array *> singles;
    std::vector<double> doubles;
};

Outputs outputsof(const ModuleCall &call, Op op, int nlhs)
{
    Outputs o;
    // A call asking for none still gives the first.
    for (int q = 0; q < (nlhs > 1 ? nlhs : 1); ++q) {
        const Array &a = call.outputs[q];
        check(a.get() != nullptr, "missing output");
        if (mxGetClassID(a.get()) == mxSINGLE_CLASS) {
            o.singles.push_back(&a);
            continue;
        }
        check(mxGetClassID(a.get()) == mxDOUBLE_CLASS, "an output neither single nor double");
        const double *d = static_cast<const double *>(mxGetData(a.get()));
        o.doubles.insert(o.doubles.end(), d, d + a.size());
    }
    // The step's res and extent: finite, longest displacement, solver
    // seconds, sweeps.
    if (op == kStep) {
        check(o.doubles.size() == 5, "not the step's res and extent");
        o.doubles.erase(o.doubles.begin() + 3);
    }
    return o;
}

// A valid call, and the same call on one thread when it was given more.
// At the edges (edge: values the module may refuse) the call may also be
// refused, with one of the module's identifiers.
void validcall(Call &c, Tally &tally, bool edge = false)
{
    const Operation &o = kOperations[c.op];
    const int *n = c.n;
    const size_t voxels = static_cast<size_t>(n[0]) * n[1] * n[2];
    const size_t threadsat = c.valueat(param::threads);
    // Whether the call gives parameter p a value other than [].
    const auto gives = [&](int p) { return (o.reads & bit(p)) && c.values[p].n > 0; };
    if (tally.describing()) tally.describe(describe(c, 0));
    std::vector<Array> inputs = c.inputs();

    const ModuleCall call = callandcheck(module, c.nlhs, inputs);
    if (edge && call.outcome.raised) {
        check(std::string(mexhostErrorId()).rfind("flowlevel:", 0) == 0,
              "an edge case refused without an identifier of the module",
              std::string(mexhostErrorId()) + ": " + call.outcome.message);
        return;
    }
    check(!call.outcome.raised, "a valid call was rejected", call.outcome.message);
    tally.valid();
    const Outputs out = outputsof(call, c.op, c.nlhs);
    std::vector<int> outshape = c.shape;
    if (o.reads & bit(param::size))
        outshape = hostshape({static_cast<int>(c.x(param::size)),
                              static_cast<int>(c.x(param::size, 1)),
                              static_cast<int>(c.x(param::size, 2))});
    if (o.planes > 1) {
        outshape.resize(3, 1);
        outshape.push_back(o.planes);
    }
    check(out.singles.size() == size_t(o.singles), "not the single outputs of the operation");
    for (const Array *a : out.singles) checksingleoutput(*a, outshape);
    if (c.op == kResidual || c.op == kTensor || c.op == kStep)
        check(!(out.doubles[0] < 0), "res below 0");
    if (c.op == kWarp)  // M 1 or 0, and 0 outside the mask
        for (size_t x = 0; x < voxels; ++x) {
            const float m = out.singles[2]->floats()[x];
            check(m == 1.0f || m == 0.0f, "M not 0 or 1");
            check(m == 0 || !gives(param::mask) || c.values[param::mask].volume[x] != 0,
                  "M not 0 outside the mask");
        }
    if (c.op == kTensor)
        for (int q : {0, 4, 7})  // J11, J22, J33: weighed squares, smoothed
            for (size_t x = 0; x < voxels; ++x)
                check(!(out.singles[q]->floats()[x] < 0), "a diagonal of the tensor below 0");
    if (c.op == kStep)
        check((out.doubles[1] == 0 || out.doubles[1] == 1) && out.doubles[3] >= 0 &&
                  out.doubles[3] <= std::ceil(c.x(param::sweeps)) &&
                  out.doubles[3] == std::floor(out.doubles[3]),
              "the increment's finite flag not 0 or 1, or not the sweeps it may run");
    if (c.op == kAlign)  // the measure: a mean of terms in [0, 1], NaN where no voxel counts
        check(!(out.doubles[0] < 0) && !(out.doubles[0] > 1) &&
                  (out.doubles.size() < 3 || (!(out.doubles[1] < 0) && !(out.doubles[2] < 0))),
              "the measure outside [0, 1], or an edge scale below 0");
    if (c.op == kNoise)
        for (double fine : out.doubles) check(!(fine < 0), "a fine-scale energy below 0");
    if (c.op == kRigid)  // H, weighed sums of squares on its diagonal, then b
        for (int q = 0; q < 6; ++q) check(!(out.doubles[7 * q] < 0), "a diagonal of H below 0");
    if (c.op == kInvert)  // the iterations run, their last largest change
        check(out.doubles[0] >= 1 && out.doubles[0] <= c.x(param::iterations) &&
                  out.doubles[0] == std::floor(out.doubles[0]) && !(out.doubles[1] < 0),
              "not a report of the iterations run");

    // What the call ran.
    const bool thin[3] = {n[0] == 1, n[1] == 1, n[2] == 1};
    tally.reached(kFirstOp + c.op);
    const bool warps = o.reads & bit(param::correct);
    if (warps && c.x(param::correct) == 1 && n[0] > 2 && n[1] > 2 && n[2] > 2)
        tally.reached(kCorrect);
    if (warps && c.x(param::local) == 1) {
        bool coarse = false;
        for (int d = 0; d < 3; ++d)
            coarse = coarse || (!thin[d] && std::floor(c.x(param::window, d) / 2.5) > 1);
        tally.reached(coarse ? kCoarse : kLocal);
    }
    if (gives(param::motion) || gives(param::map)) tally.reached(kMotion);
    if (gives(param::mask)) tally.reached(kMask);
    if (gives(param::scaling)) tally.reached(kScaling);
    if (c.op == kRigid && c.x(param::epsilon) < kInf) tally.reached(kRobust);
    if (o.reads & bit(param::rho)) {
        if (c.x(param::robust) == 1) tally.reached(kRobust);
        if (c.x(param::rho) > 0 && (!thin[0] || !thin[1])) tally.reached(kIntegrate);
        if (c.x(param::rho) > 0 && !thin[2]) tally.reached(kSlices);
    }
    if ((o.reads & bit(param::units)) &&
        (c.x(param::units) != 1 || c.x(param::units, 1) != 1 || c.x(param::units, 2) != 1))
        tally.reached(kScaled);
    if (c.arrayclass == mxDOUBLE_CLASS) tally.reached(kDoubles);
    if (thin[2]) tally.reached(kPlane);
    // Blocks of max(1, floor(2^15 / plane)) slices.
    const size_t plane = static_cast<size_t>(n[0]) * n[1];
    const bool blocks = static_cast<size_t>(n[2]) > std::max<size_t>(1, 32768 / plane);
    if (blocks) tally.reached(kBlocks);

    if (c.x(param::threads) == 1) return;
    if (blocks) tally.reached(kThreads);
    inputs[threadsat] = doublescalar(1);
    const ModuleCall one = callandcheck(module, c.nlhs, inputs);
    check(!one.outcome.raised, "a valid call on one thread was rejected", one.outcome.message);
    const Outputs single = outputsof(one, c.op, c.nlhs);
    for (size_t q = 0; q < out.singles.size(); ++q)
        check(samebits(out.singles[q]->floats(), single.singles[q]->floats(),
                       out.singles[q]->size()),
              "threads change the bits of an output");
    for (size_t q = 0; q < out.doubles.size(); ++q) {
        const double a = out.doubles[q], b = single.doubles[q];
        check((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0,
              "threads change a double output");
    }
}

// ---- the edges ----------------------------------------------------------------

constexpr float kNonFinite[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
constexpr float kHuge[] = {1e20f, -1e20f, 1e30f, -1e38f, std::numeric_limits<float>::max()};
constexpr float kTiny[] = {1e-20f, -1e-20f, 1e-30f, 1e-40f, -1e-45f};
// Parameter values at the ends of single's range and of double's, inside
// their ranges (then taken) or beyond them (then refused).
constexpr double kExtremes[] = {1e-20, -1e-20, 1e20, -1e20, 1e39, 4.9e-324};

// A copy of a real array (single or double) with an imaginary part: one
// value drawn for every element.
Array complexof(FuzzedDataProvider &in, const Array &real)
{
    const mxClassID c = mxGetClassID(real.get());
    Array z = makearray(c, real.dims(), mxCOMPLEX);
    const size_t bytes = real.size() * mxGetElementSize(real.get());
    if (bytes) std::memcpy(mxGetData(z.get()), mxGetData(real.get()), bytes);
    void *imag = mxGetImagData(z.get());
    const float f = anyfloat(in);
    const double d = anydouble(in);
    for (size_t i = 0; i < z.size(); ++i) {
        if (c == mxSINGLE_CLASS)
            static_cast<float *>(imag)[i] = f;
        else
            static_cast<double *>(imag)[i] = d;
    }
    return z;
}

// A call of 'describe', 'invert' or 'resample' at the edges: its volumes,
// now and then scaled by 1e20 or 1e-20, each with a non-finite, a huge and a
// tiny value among its own; its parameters now and then at the ends of
// single's range or double's; and half the time one array or one value
// complex. The call gives what a valid call gives, or is refused with one of
// the module's identifiers, leaving nothing.
void edgecall(FuzzedDataProvider &in, Tally &tally)
{
    const int which = in.ConsumeIntegralInRange(0, 2);
    Call c = anycall(in, kEdgeOps[which]);
    const size_t voxels = static_cast<size_t>(c.n[0]) * c.n[1] * c.n[2];
    const int scaled = in.ConsumeIntegralInRange(0, 3);
    const float factor = scaled == 1 ? 1e20f : scaled == 2 ? 1e-20f : 1.0f;
    for (Array &a : c.arrays) {
        float *x = a.floats();
        if (factor != 1.0f)
            for (size_t i = 0; i < voxels; ++i) x[i] = x[i] * factor;
        x[anyindex(in, voxels)] = in.PickValueInArray(kNonFinite);
        x[anyindex(in, voxels)] = in.PickValueInArray(kHuge);
        x[anyindex(in, voxels)] = in.PickValueInArray(kTiny);
    }
    for (Pair &q : c.pairs) {
        const Kind kind = kParameters[q.p].kind;
        Value &v = c.values[q.p];
        // Not the counts: the threads, the iterations and the grid stay
        // those of a call that runs briefly.
        if (!(kind == Kind::Number || (kind == Kind::Map && v.n)) ||
            in.ConsumeIntegralInRange(0, 3) != 3)
            continue;
        v.x[kind == Kind::Map ? anyindex(in, 12) : 0] = in.PickValueInArray(kExtremes);
        q.value = valuearray(kind, v);
    }
    if (in.ConsumeBool()) {
        const size_t k = anyindex(in, c.arrays.size() + c.pairs.size());
        Array &a = k < c.arrays.size() ? c.arrays[k] : c.pairs[k - c.arrays.size()].value;
        a = complexof(in, a);
        tally.reached(kComplex + which);
    }
    tally.reached(kEdge + which);
    validcall(c, tally, true);
}

// Any inputs: arrays of any class and shape, names of operations and
// parameters, strangers and scalars. An accepted call must name an
// operation, with its arrays before the first name and its outputs.
void anyinputs(FuzzedDataProvider &in, Tally &tally)
{
    const int nlhs = in.ConsumeIntegralInRange(0, 11);
    const int nrhs = in.ConsumeIntegralInRange(0, 10);
    std::vector<Array> inputs;
    int named = -1;
    for (int i = 0; i < nrhs; ++i) {
        const int pick = in.ConsumeIntegralInRange(0, 4);
        if (pick == 1) {
            const int op = in.ConsumeIntegralInRange(0, kOpCount - 1);
            if (i == 0) named = op;
            inputs.push_back(text(kOperations[op].name));
        } else if (pick == 2) {
            inputs.push_back(anyparametername(in));
        } else if (pick == 3) {
            inputs.push_back(text(in.PickValueInArray(kStrangers)));
        } else if (pick == 4) {
            inputs.push_back(doublescalar(anydouble(in)));
        } else {
            inputs.push_back(anyarray(in));
        }
    }
    const ModuleCall call = callandcheck(module, nlhs, inputs);
    if (call.outcome.raised) {
        tally.reached(rejection(call));
        return;
    }
    check(named >= 0, "a call naming no operation accepted");
    const Operation &o = kOperations[named];
    int arrays = 0;
    while (1 + arrays < nrhs && !mxIsChar(inputs[1 + arrays].get())) ++arrays;
    check(arrays == o.arrays, "a call with a wrong count of arrays accepted");
    check(nlhs >= o.fewest && nlhs <= o.outputs,
          "a call with a wrong output count accepted");
    tally.valid();
    tally.reached(kFirstOp + named);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tally tally(size);
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange(0, 4);
    if (kind == 0) {
        anyinputs(in, tally);
        return 0;
    }
    if (kind == 4) {
        edgecall(in, tally);
        return 0;
    }
    if (kind >= 2) {
        Call c = anycall(in);
        validcall(c, tally);
        return 0;
    }
    // The defects draw from bytes of their own, the front of the input (the
    // call draws from the back), so that a call that uses up the input
    // leaves them their choices. One defect, now and then two (the rare
    // choice is the largest value of its byte: the provider gives the
    // smallest once the input runs out).
    const std::vector<uint8_t> own = in.ConsumeBytes<uint8_t>(16);
    FuzzedDataProvider defects(own.data(), own.size());
    uint32_t kinds = bit(defects.ConsumeIntegralInRange(0, kRejections - 1));
    if (defects.ConsumeIntegralInRange(0, 3) == 3)
        kinds |= bit(defects.ConsumeIntegralInRange(0, kRejections - 1));
    Call c = anycall(in);
    const uint32_t made = spoil(defects, c, kinds);
    for (int k = 0; k < kRejections; ++k)
        if (made & bit(k)) spoiledcounters[c.op * kRejections + k] = 1;
    const std::string what = describe(c, made);
    if (tally.describing()) tally.describe(what);
    std::vector<Array> inputs = c.inputs();
    const ModuleCall call = callandcheck(module, c.nlhs, inputs);
    check(call.outcome.raised, "a call with a defect accepted", what);
    const int k = rejection(call);
    check((made & bit(k)) != 0, "a call refused for another defect than its own",
          std::string(mexhostErrorId()) + ": " + call.outcome.message + "; " + what);
    tally.reached(k);
    if (made == bit(kRange)) refuseoutside(c, inputs);
    return 0;
}
