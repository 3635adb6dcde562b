// flow3d's compiled work on the levels of its pyramid (see levelwork.h):
//
//   [outputs...] = flowlevel(operation, arrays..., name, value, ...)
//
// The operation is named first; the single arrays it works on follow (all of
// one size), then every parameter it reads as a name/value pair, in any
// order. kOperations (flowleveltable.h) says, per operation, what it takes,
// gives and reads, and names the handler below that runs it; kParameters,
// each parameter's class, size and range. Every check and every message comes
// from those two tables, and every check runs before the first allocation.
// There are no defaults: a parameter an operation reads must be given, and
// one it does not read is an error. The module's temporaries live only during
// the call and never reach the host.

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The table's rows name this file's handlers.
#define FLOWLEVEL_HANDLERS
#include "flowleveltable.h"
#include "levelwork.h"
#include "mex.h"
#include "mexargs.h"
#include "parallel.h"

namespace flowlevel {

namespace {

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

// ---- the checks of a call --------------------------------------------------

// The operation the first input names.
Op operationof(int nrhs, const mxArray *prhs[])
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
    return static_cast<Op>(opi);
}

// The counts of a call of o: its arrays, then its parameters in pairs, and
// the outputs asked for. Returns how many arrays there are.
int checkcounts(const Operation &o, int nlhs, int nrhs, const mxArray *prhs[])
{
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
    return arrays;
}

}  // namespace

// What the checks of a call found, for the handler of its operation.
struct Call {
    Op op;
    const Operation *o;
    int nlhs;
    mxArray **plhs;
    const mxArray *const *in;  // the arrays
    int arrays;
    bool dbl;                  // the arrays are double
    const mxArray *lead;       // the first array
    // The array whose size the field, a volume parameter and the outputs of
    // one volume take: the field's first component where B has channels.
    const mxArray *grid;
    const char *gridname;
    int64_t voxels;            // of one channel of lead
    int channels;
    Value value[kParamCount];
    level::Grid to;            // the grid of the result, where the operation reads 'size'
    // Once every check has passed: lead's grid, the threads, the global
    // motion (moved: T given) and the field's factor (1 where none is read).
    level::Grid g;
    int threads;
    bool moved;
    double T[12];
    float f;

    double x(Param p, int i = 0) const { return value[p].x[i]; }
};

namespace {

// The single arrays in of an operation whose arrays must be finite: its
// kernels would take a NaN or an Inf for a result (the inverse's change
// measure reads a NaN as no change; one NaN voxel spreads through the
// descriptor's means).
void checkfinite(const Operation &o, const mxArray *const *in, int arrays)
{
    for (int i = 0; o.finite && i < arrays; ++i) {
        const float *d = static_cast<const float *>(mxGetData(in[i]));
        const int64_t n = mexargs::count(in[i]);
        for (int64_t q = 0; q < n; ++q)
            if (!std::isfinite(d[q]))
                fail("flowlevel:range", "Input %d (%s) must hold no NaN or Inf.", i + 2,
                     o.arraynames[i]);
    }
}

// The arrays' classes and sizes.
void checkarrays(Call &call)
{
    const Operation &o = *call.o;
    const int arrays = call.arrays;
    const mxArray *const *in = call.in;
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
    const bool channelled = o.channels && nd == 4;
    if ((nd > 3 && !channelled) || mexargs::count(lead) == 0 ||
        mexargs::count(lead) >= mexargs::kTooMany)
        fail("flowlevel:size",
             o.channels
                 ? "Input 2 (%s) must be a non-empty 2-D, 3-D or 4-D array of fewer than 2^31 elements."
                 : "Input 2 (%s) must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.",
             o.arraynames[0]);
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
    call.dbl = dbl;
    call.lead = lead;
    call.grid = grid;
    call.gridname = o.arraynames[gridarg];
    call.voxels = mexargs::elements(lead, 0, 3);
    call.channels = channelled ? static_cast<int>(mexargs::extent(lead, 3)) : 1;
    checkfinite(o, in, arrays);
}

// The name/value pairs from input first on: every parameter the operation
// reads, each once, and none other.
void readparameters(Call &c, int first, int nrhs, const mxArray *prhs[])
{
    const Operation &o = *c.o;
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
        c.value[p] = kParameters[p].kind == Kind::Volume
                         ? readvolume(kParameters[p], prhs[i + 1], c.grid, c.gridname)
                         : readvalue(kParameters[p], prhs[i + 1]);
    }
    for (int p = 0; p < kParamCount; ++p)
        if ((o.reads & bit(static_cast<Param>(p))) && !(given & bit(static_cast<Param>(p))))
            fail("flowlevel:missing", "'%s' needs the parameter '%s'.", o.name,
                 kParameters[p].name);
}

// The grid of the result, and what the outputs hold in all: fewer than 2^31
// elements in each. An operation of several volumes an output (o.planes)
// holds as many of the arrays' grid while it works.
void checkgrids(Call &c)
{
    const Operation &o = *c.o;
    c.to = level::Grid{1, 1, 1};
    if (o.reads & bit(kSize)) {
        c.to = level::Grid{static_cast<int32_t>(c.x(kSize)), static_cast<int32_t>(c.x(kSize, 1)),
                           static_cast<int32_t>(c.x(kSize, 2))};
        const level::Grid to = c.to;
        // In double: three extents of up to 2^24 overflow 64 bits.
        if (o.planes > 1 && double(to.n1) * to.n2 * to.n3 * o.planes >= double(mexargs::kTooMany))
            fail("flowlevel:size", "'%s' gives %d channels of %s: fewer than 2^31 elements in all.",
                 o.name, o.planes, o.arraynames[0]);
        if (double(to.n1) * to.n2 * to.n3 * c.channels >= double(mexargs::kTooMany))
            fail("flowlevel:range", "The parameter 'size' must give fewer than 2^31 voxels.");
    }
    if (o.planes > 1 && double(c.voxels) * o.planes >= double(mexargs::kTooMany))
        fail("flowlevel:size", "'%s' gives %d channels of %s: fewer than 2^31 elements in all.",
             o.name, o.planes, o.arraynames[0]);
}

// ---- the work ----------------------------------------------------------------

// A warp operation's kernel specifications, from its parameters, and the
// volumes the work reads. With 'scaling', B and A are the volumes as given
// and the scaled ones the work reads are made here, so that the caller need
// not hold them: in a temporary of their own, or (later) in room the
// handler gives.
struct WarpCall {
    level::WarpSpec spec;
    level::TensorSpec tensor{};
    const float *b, *a, *u, *v, *w;
    bool scaling;
    int64_t values;  // in B, and in A
    float *scratch = nullptr;

    explicit WarpCall(const Call &c, bool later = false)
    {
        spec.f = c.f;
        spec.affine = c.moved;
        for (int q = 0; q < 12; ++q) spec.T[q] = c.T[q];
        spec.correct = c.x(kCorrect) != 0;
        spec.local = c.x(kLocal) != 0;
        for (int d = 0; d < 3; ++d) spec.window[d] = c.x(kWindow, d);
        spec.tau = c.x(kShrink);
        spec.mask = c.value[kMask].volume;
        spec.channels = c.channels;
        spec.bins = static_cast<int>(c.x(kBins));
        if (c.o->reads & bit(kEpsilon)) tensor.inveps = static_cast<float>(1 / c.x(kEpsilon));
        if (c.o->reads & bit(kRho)) {
            tensor.robust = c.x(kRobust) != 0;
            tensor.gain = static_cast<float>(c.x(kGain));
            tensor.rho = c.x(kRho);
        }
        b = data(c.in[0]);
        a = data(c.in[1]);
        u = data(c.in[2]);
        v = data(c.in[3]);
        w = data(c.in[4]);
        scaling = c.value[kScaling].n == 4;
        values = c.voxels * c.channels;
        if (scaling && !later) {
            scratch = static_cast<float *>(std::malloc(2 * static_cast<size_t>(values) * sizeof(float)));
            if (!scratch) fail("flowlevel:memory", "Out of memory for the level's temporaries.");
            scale(c, scratch);
        }
    }
    ~WarpCall() { std::free(scratch); }
    WarpCall(const WarpCall &) = delete;
    WarpCall &operator=(const WarpCall &) = delete;

    // B and A scaled into into (two volumes of values), read from there.
    void scale(const Call &c, float *into)
    {
        level::scalelevel(b, values, c.x(kScaling), c.x(kScaling, 1), c.threads, into);
        level::scalelevel(a, values, c.x(kScaling, 2), c.x(kScaling, 3), c.threads, into + values);
        b = into;
        a = into + values;
    }
};

}  // namespace

bool runwarp(Call &c)
{
    const WarpCall k(c);
    float *F[3];
    for (int q = 0; q < 3; ++q) F[q] = data(c.plhs[q] = singlelike(c.lead));
    double res = 0;
    return level::warplevel(k.b, k.a, k.u, k.v, k.w, c.g, k.spec, c.threads, F[0], F[1], F[2],
                            &res);
}

bool runresidual(Call &c)
{
    const WarpCall k(c);
    double res = 0;
    if (!level::warplevel(k.b, k.a, k.u, k.v, k.w, c.g, k.spec, c.threads, nullptr, nullptr,
                          nullptr, &res))
        return false;
    c.plhs[0] = doubles(&res, 1, 1);
    return true;
}

bool runtensor(Call &c)
{
    const WarpCall k(c);
    float *J[9];
    for (int q = 0; q < 9; ++q) J[q] = data(c.plhs[q] = singlelike(c.grid));
    double res = 0;
    if (!level::tensorlevel(k.b, k.a, k.u, k.v, k.w, c.g, k.spec, k.tensor, c.threads, J, &res))
        return false;
    c.plhs[9] = doubles(&res, 1, 1);
    return true;
}

bool runstep(Call &c)
{
    // On one channel the scaled B and A are made in the tensor's first two
    // fields, which the tensor writes only once B and A are read no more (see
    // tensorlevel); on channels, in a temporary.
    WarpCall k(c, c.channels == 1);
    // The tensor stays in the module; the outputs are made once its
    // temporaries are gone, so that the peak is the tensor and one field
    // beside the caller's.
    float *store = static_cast<float *>(std::malloc(9 * static_cast<size_t>(c.voxels) * sizeof(float)));
    if (!store) return false;
    float *J[9];
    for (int q = 0; q < 9; ++q) J[q] = store + q * c.voxels;
    if (k.scaling && !k.scratch) k.scale(c, J[0]);
    double res = 0;
    bool done = level::tensorlevel(k.b, k.a, k.u, k.v, k.w, c.g, k.spec, k.tensor, c.threads, J,
                                   &res);
    if (done) {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(c.plhs[q] = singlelike(c.grid));
        level::SolveSpec solve;
        solve.sweeps = c.x(kSweeps);
        solve.alpha = c.x(kAlpha);
        solve.omega = c.x(kOmega);
        solve.scaled = false;
        for (int d = 0; d < 3; ++d) {
            solve.r[d] = static_cast<float>(c.x(kUnits, d));
            solve.scaled = solve.scaled || c.x(kUnits, d) != 1;
        }
        double extent[4];
        done = level::solvelevel(J, k.u, k.v, k.w, c.g, solve, c.f, c.threads, F[0], F[1], F[2],
                                 extent);
        if (done) {
            c.plhs[3] = doubles(&res, 1, 1);
            c.plhs[4] = doubles(extent, 1, 4);
        }
    }
    std::free(store);
    return done;
}

bool runrigid(Call &c)
{
    const WarpCall k(c);
    double H[36], rhs[6], centre[3], spacing[3];
    for (int d = 0; d < 3; ++d) {
        centre[d] = c.x(kCentre, d);
        spacing[d] = c.x(kSpacing, d);
    }
    if (!level::rigidlevel(k.b, k.a, k.u, k.v, k.w, c.g, k.spec, k.tensor.inveps, spacing, centre,
                           c.threads, H, rhs))
        return false;
    c.plhs[0] = doubles(H, 6, 6);
    c.plhs[1] = doubles(rhs, 6, 1);
    return true;
}

bool runreduce(Call &c)
{
    // Channel by channel.
    const level::Grid to = c.to;
    const mwSize dims[4] = {static_cast<mwSize>(to.n1), static_cast<mwSize>(to.n2),
                            static_cast<mwSize>(to.n3), static_cast<mwSize>(c.channels)};
    c.plhs[0] = mxCreateNumericArray(c.channels > 1 ? 4 : 3, dims, mxSINGLE_CLASS, mxREAL);
    const int64_t from = c.voxels, into = int64_t(to.n1) * to.n2 * to.n3;
    bool done = true;
    for (int ch = 0; ch < c.channels && done; ++ch)
        done = level::reducelevel(data(c.in[0]) + ch * from, c.g, to, c.threads,
                                  data(c.plhs[0]) + ch * into);
    return done;
}

bool runexpand(Call &c)
{
    float *F[3];
    for (int q = 0; q < 3; ++q) F[q] = data(c.plhs[q] = singleof(c.to));
    return level::expandlevel(data(c.in[0]), data(c.in[1]), data(c.in[2]), c.g, c.to, c.threads,
                              F[0], F[1], F[2]);
}

bool runfinish(Call &c)
{
    float *F[3];
    for (int q = 0; q < 3; ++q) F[q] = data(c.plhs[q] = singlelike(c.lead));
    level::finishlevel(data(c.in[0]), data(c.in[1]), data(c.in[2]), c.g, c.f, c.moved, c.T,
                       c.threads, F[0], F[1], F[2]);
    return true;
}

bool runnormalise(Call &c)
{
    float *F[2];
    for (int q = 0; q < 2; ++q) F[q] = data(c.plhs[q] = singlelike(c.lead));
    double scaling[2];
    const bool done =
        c.dbl ? level::normaliselevel(static_cast<const double *>(mxGetData(c.in[0])),
                                      static_cast<const double *>(mxGetData(c.in[1])), c.g,
                                      c.threads, F[0], F[1], scaling)
              : level::normaliselevel(data(c.in[0]), data(c.in[1]), c.g, c.threads, F[0], F[1],
                                      scaling);
    if (done && c.nlhs > 2) c.plhs[2] = doubles(scaling, 1, 2);
    return done;
}

bool runsmooth(Call &c)
{
    c.plhs[0] = singlelike(c.lead);
    return level::smoothlevel(data(c.in[0]), c.g, c.x(kSigma), c.threads, data(c.plhs[0]));
}

bool runnoise(Call &c)
{
    double fine[2];
    if (!level::noiselevel(data(c.in[0]), c.g, c.x(kFloor), c.threads, fine)) return false;
    c.plhs[0] = doubles(fine, 1, 2);
    return true;
}

bool runinvert(Call &c)
{
    float *F[3];
    for (int q = 0; q < 3; ++q) F[q] = data(c.plhs[q] = singlelike(c.lead));
    double report[2];
    if (!level::invertlevel(data(c.in[0]), data(c.in[1]), data(c.in[2]), c.g,
                            static_cast<int>(c.x(kIterations)), c.x(kTolerance), c.threads, F[0],
                            F[1], F[2], report))
        return false;
    c.plhs[3] = doubles(report, 1, 2);
    return true;
}

bool runresample(Call &c)
{
    const bool mapped = c.value[kMap].n == 12;
    double M[12] = {};
    if (mapped)
        for (int q = 0; q < 12; ++q) M[q] = c.x(kMap, q);
    c.plhs[0] = singleof(c.to);
    return level::resamplelevel(data(c.in[0]), c.g, mapped, M, c.to, c.threads, data(c.plhs[0]));
}

bool rundescribe(Call &c)
{
    const mwSize dims[4] = {static_cast<mwSize>(c.to.n1), static_cast<mwSize>(c.to.n2),
                            static_cast<mwSize>(c.to.n3), static_cast<mwSize>(c.o->planes)};
    c.plhs[0] = mxCreateNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
    return level::describelevel(data(c.in[0]), c.g, c.x(kSigma), c.x(kFloor), c.to, c.threads,
                                data(c.plhs[0]));
}

bool runalign(Call &c)
{
    level::WarpSpec spec;
    spec.f = c.f;
    spec.affine = c.moved;
    for (int q = 0; q < 12; ++q) spec.T[q] = c.T[q];
    spec.correct = false;
    spec.local = false;
    spec.mask = c.value[kMask].volume;
    double m = 0, scales[2];
    const double axes[3] = {c.x(kAxes, 0), c.x(kAxes, 1), c.x(kAxes, 2)};
    if (!level::alignlevel(data(c.in[0]), data(c.in[1]), data(c.in[2]), data(c.in[3]),
                           data(c.in[4]), c.g, spec, c.x(kEdge), axes, c.threads, &m, scales))
        return false;
    c.plhs[0] = doubles(&m, 1, 1);
    if (c.nlhs > 1) c.plhs[1] = doubles(scales, 1, 2);
    return true;
}

}  // namespace flowlevel

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    using namespace flowlevel;
    Call c{};
    c.op = operationof(nrhs, prhs);
    c.o = &kOperations[c.op];
    c.nlhs = nlhs;
    c.plhs = plhs;
    c.arrays = checkcounts(*c.o, nlhs, nrhs, prhs);
    c.in = prhs + 1;
    checkarrays(c);
    readparameters(c, 1 + c.arrays, nrhs, prhs);
    checkgrids(c);

    // Every check has passed: from here on, only the work and its outputs.
    c.g = level::Grid{static_cast<int32_t>(mexargs::extent(c.lead, 0)),
                      static_cast<int32_t>(mexargs::extent(c.lead, 1)),
                      static_cast<int32_t>(mexargs::extent(c.lead, 2))};
    c.threads = static_cast<int>(c.x(kThreads));
    if (c.threads == 0) c.threads = level::cpucount();
    c.moved = (c.o->reads & bit(kMotion)) && c.value[kMotion].n == 12;
    if (c.moved)
        for (int q = 0; q < 12; ++q) c.T[q] = c.x(kMotion, q);
    c.f = (c.o->reads & bit(kFactor)) ? static_cast<float>(c.x(kFactor)) : 1.0f;
    if (!c.o->run(c)) fail("flowlevel:memory", "Out of memory for the level's temporaries.");
}
