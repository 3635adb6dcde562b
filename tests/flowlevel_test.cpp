// flowlevel, flow3d's own module, loaded by file name and called as a host
// calls it; its kernel called directly on arrays against guard pages; and the
// thread layer under it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guardedarray.h"
#include "hostarrays.h"
#include "levelwork.h"
#include "parallel.h"
#include "solverproblem.h"
#include "testutil.h"

namespace {

// Drives the flowlevel module as a host would and checks what comes back, mostly bit by bit,
// against direct kernel calls, known answers or plain reference code. A random Level and a Params
// become arrays and name/value pairs through inputsof and namedof; call hands them to the module
// and unpacks the outputs into a Result, and sameresult compares two of those. The rejection tests
// start from a valid argument list, change it and expect an exact identifier and message. The
// solver, guard-page and thread-layer tests go below the module and call the level functions
// directly. Random generators start from constant seeds, so a failing case comes back on the next
// run.
mexFunctionPtr flowlevel()
{
    // A function-local static is initialised on the first call and then kept, so the tests of one
    // process share a single loaded module and later calls cost nothing.
    static const mexFunctionPtr fn = loadmodule(FLOWLEVEL_MODULE);
    return fn;
}

// ---- inputs --------------------------------------------------------------

enum Op { kWarp, kResidual, kTensor, kStep, kRigid, kReduce, kExpand, kFinish, kNormalise,
          // The position of an enumerator matters: it indexes kOpNames, the output counts in
          // outputsof and the table of single outputs at the end of call. A new operation needs an
          // entry at the same place in all three, and a case in arraysof and namedof if the
          // defaults there do not suit it.
          kSmooth, kNoise };

// Indexed by Op, and sent to the module as the operation's name, so these strings must be spelled
// exactly as the module knows them: the rejection tests show that 'TENSOR' and 'tensors' are
// refused. kSmooth is 9 and picks the tenth string, "smooth".
const char *const kOpNames[] = {"warp",   "residual", "tensor", "step",      "rigid", "reduce",
                                "expand", "finish",   "normalise", "smooth", "noise"};

// Outputs of each operation (at most, for the single ones).
int outputsof(Op what)
{
    // Indexed by Op. The tensor's 10 are nine single fields and the residual; the step's 5 are
    // three increments, the residual and a four-value extent; the rigid step's 2 are a block of 36
    // doubles and one of 6. 'normalise' also accepts a third output, which is asked for by a
    // direct callmodule where it is wanted.
    constexpr int outputs[] = {3, 1, 10, 5, 2, 1, 3, 3, 2, 1, 1};
    return outputs[what];
}

// A call's parameters, as flow3d gives them; each operation passes those it
// reads.
struct Params {
    // Decides which of the fields below are read: namedof passes the ones this operation takes and
    // leaves the rest out, so setting, say, sigma has no effect on a tensor call.
    Op what = kTensor;
    // Multiplies the displacement field. Tests use 0 to switch the field off, 1e6 to throw the
    // points out of the volume and -0.7 to turn it round.
    double scale = 1;
    bool correct = true;
    bool robust = true;
    // Passed to the module as it is, while the kernel's own functions want the inverse in single
    // precision; tensorspec and the rigid kernel test make that conversion.
    double epsilon = 0.2;
    double gain = 10;
    double rho = 2;
    bool local = false;
    // One window per axis, and read as the matching's extent when local is set. A window of 0
    // smooths nothing, which VanishingScalesSmoothNothing relies on for its reference.
    double window[3] = {3, 3, 3};
    double shrink = 0.02;
    int threads = 1;
    bool affine = false;  // the map T is passed as 'motion' (else [])
    // Element (r, c), counted from 1, sits at (r - 1) + 3 (c - 1). T(1, 4), the shift along the
    // rows, is therefore T[9], and the whole translation is T[9] to T[11]. The default is the
    // identity without a shift.
    double T[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // 3x4, column-major
    // The default is a single voxel, so a reduce or expand call has to set this, and the shape
    // handed to call must agree with it.
    double size[3] = {1, 1, 1};  // the result's grid (reduce, expand)
    double sweeps = 4, alpha = 0.3, omega = 1.8;  // the solver's
    double units[3] = {1, 1, 1};
    double centre[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};  // the rigid step's
    double sigma = 2;    // smooth
    // Holds 0 or 1 per voxel. When it is not empty, maskdims must be set too, to the dims of B
    // without channels, since the module refuses a mask of another shape or with other values.
    std::vector<float> mask;  // the voxels with a data term (empty: all), of maskdims
    std::vector<int> maskdims;
    double floor = 0.02;  // noise
    int bins = 0;  // the warp's global intensity mapping (0: none)
    // Four values, a mean and a factor for each volume, B's pair first. A value x becomes (x - m)
    // f, worked out in double and then rounded to single, as the scaling test does by hand for its
    // second channel.
    std::vector<double> scaling;  // B and A scaled in the module, [mB fB mA fA] (empty: [])
};

// Without dims the values become a 1 x n row. The copy writes values.size() elements, so dims must
// multiply to at least that many. An empty [] has to be asked for with dims {0, 0}, because
// leaving dims out gives 1 x 0.
Array doubles(const std::vector<double> &values, std::vector<int> dims = {})
{
    if (dims.empty()) dims = {1, static_cast<int>(values.size())};
    Array a = makearray(mxDOUBLE_CLASS, dims);
    std::copy(values.begin(), values.end(), static_cast<double *>(mxGetData(a.get())));
    return a;
}

// A 1 x 1 logical, the class a host's true and false have. The module takes a double 0 or 1 in its
// place, which ParametersInAnyOrderAndFlagsOfEitherClassGiveTheSameBits checks by swapping the
// class.
Array flag(bool x)
{
    Array a = makearray(mxLOGICAL_CLASS, {1, 1});
    *static_cast<bool *>(mxGetData(a.get())) = x;
    return a;
}

using Named = std::vector<std::pair<std::string, Array>>;

// The parameters p.what reads, as name/value pairs.
Named namedof(const Params &p)
{
    // The cases below nest by falling through: a step passes its own parameters, then the
    // tensor's, then epsilon, then the warp's. The module refuses names that an operation does not
    // have and misses those it needs, so a name placed in the wrong case makes the calls fail
    // rather than go unnoticed.
    Named n;
    const auto add = [&](const char *name, Array a) { n.emplace_back(name, std::move(a)); };
    const auto three = [](const double *x) { return doubles({x[0], x[1], x[2]}); };
    // The nine parameters shared by the five operations that warp B. Those that can be absent
    // (motion, mask, scaling) are still sent, as a 0 x 0 double array, because leaving the name
    // out is an error of its own: 'warp' without 'motion' raises flowlevel:missing.
    const auto warp = [&] {
        add("scale", doubles({p.scale}));
        add("correct", flag(p.correct));
        add("local", flag(p.local));
        add("window", three(p.window));
        add("shrink", doubles({p.shrink}));
        add("motion", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        add("mask", p.mask.empty() ? doubles({}, {0, 0}) : makesingle(p.maskdims, p.mask));
        add("bins", doubles({double(p.bins)}));
        add("scaling", p.scaling.empty() ? doubles({}, {0, 0}) : doubles(p.scaling));
    };
    // For a tensor the count comes to 14 pairs: robust, gain and rho, then epsilon, then the
    // warp's nine, then threads. With the name and five arrays that is 1 + 5 + 28 = 34 inputs,
    // which is why the rejection tests expect an appended pair to be reported as input 35.
    switch (p.what) {
    case kStep:
        add("sweeps", doubles({p.sweeps}));
        add("alpha", doubles({p.alpha}));
        add("omega", doubles({p.omega}));
        add("units", three(p.units));
        [[fallthrough]];
    case kTensor:
        add("robust", flag(p.robust));
        add("gain", doubles({p.gain}));
        add("rho", doubles({p.rho}));
        [[fallthrough]];
    case kRigid:
        add("epsilon", doubles({p.epsilon}));
        // The step and the tensor also pass through this case on their way to the warp's
        // parameters. Without the test they would be sent a centre and a spacing that belong to
        // the rigid step.
        if (p.what == kRigid) {
            add("centre", three(p.centre));
            add("spacing", three(p.spacing));
        }
        [[fallthrough]];
    case kWarp:
    case kResidual:
        warp();
        break;
    case kReduce:
    case kExpand:
        add("size", three(p.size));
        break;
    case kFinish:
        add("scale", doubles({p.scale}));
        add("motion", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        break;
    case kSmooth:
        add("sigma", doubles({p.sigma}));
        break;
    case kNoise:
        add("floor", doubles({p.floor}));
        break;
    case kNormalise:
        break;
    }
    // Added last for all operations, so the final input of a call is the value of 'threads'. The
    // case "a name without its value" counts on that when it pops the last input.
    add("threads", doubles({double(p.threads)}));
    return n;
}

// Everything of a call but its arrays: the operation's name and the
// parameters' names and values, in the order given.
struct Words {
    // These members own the arrays that inputs takes raw pointers from, so a Words object has to
    // outlive the callmodule call made with them.
    Array op;
    std::vector<Array> names, values;
};

// Takes the pairs by value and moves the value arrays out of them, so nothing is copied when the
// caller passes a temporary or uses std::move. The order of the pairs is kept, which the test with
// reversed parameters needs.
Words wordsof(const char *op, Named named)
{
    Words w{makechars(op), {}, {}};
    for (auto &nv : named) {
        w.names.push_back(makechars(nv.first.c_str()));
        w.values.push_back(std::move(nv.second));
    }
    return w;
}

// The inputs of a call: the name, the arrays, then the name/value pairs.
std::vector<const mxArray *> inputs(const Words &w, const std::vector<Array> &arrays)
{
    // Borrowed pointers only: both w and arrays must stay alive until the module has returned. The
    // order is fixed by the module: name, arrays, then alternating names and values.
    std::vector<const mxArray *> in{w.op.get()};
    for (const Array &a : arrays) in.push_back(a.get());
    for (size_t i = 0; i < w.names.size(); ++i) {
        in.push_back(w.names[i].get());
        in.push_back(w.values[i].get());
    }
    return in;
}

// B, A, u, v, w on one grid.
struct Level {
    // A host drops a trailing extent of 1, so a 4 x 5 x 1 level has dims {4, 5} while n3 stays 1.
    // The module's outputs are compared with this shape, not with n1, n2 and n3.
    std::vector<int> dims;  // as the host shapes them
    int n1, n2, n3;
    // Each vector holds n1 n2 n3 values with the row index running fastest, so voxel x + 1 is the
    // next row except where x % n1 is n1 - 1, the last row.
    std::vector<float> B, A, u, v, w;
    size_t size() const { return B.size(); }
};

// Images of moderate values and a field that takes the points near every
// border out of the volume; none along an axis of extent 1, off which any
// move takes a point.
Level randomlevel(std::mt19937 &rng, int n1, int n2, int n3, double field = 1.5,
                  bool wide = false)
{
    Level l;
    l.n1 = n1;
    l.n2 = n2;
    l.n3 = n3;
    l.dims = n3 > 1 ? std::vector<int>{n1, n2, n3} : std::vector<int>{n1, n2};
    // Widened before multiplying, so the product is formed in size_t rather than in int.
    const size_t n = static_cast<size_t>(n1) * n2 * n3;
    // With the default field of 1.5 a displacement reaches one and a half voxels either way. That
    // is enough to push points of the outer layers outside while the inner ones stay in, so both
    // branches of the inside test are exercised.
    std::uniform_real_distribution<float> image(-2, 2), shift(float(-field), float(field));
    // B is drawn in full before A, and both before the field. Changing the order, or drawing once
    // more in between, changes the data that a given seed produces for this level and the ones
    // after it.
    for (auto *img : {&l.B, &l.A}) {
        img->resize(n);
        for (float &x : *img) x = image(rng);
    }
    // Values over twelve decades: sums over the volume then depend on their order.
    std::uniform_real_distribution<float> decades(-6, 6);
    // The extra draws are made for wide levels alone, so without the flag the field that follows
    // is the one the seed gave before. A factor lies between 1e-6 and 1e6.
    if (wide)
        for (float &x : l.B) x = x * std::pow(10.0f, decades(rng));
    const int extent[3] = {n1, n2, n3};
    std::vector<float> *fields[3] = {&l.u, &l.v, &l.w};
    for (int d = 0; d < 3; ++d) {
        fields[d]->resize(n);
        // An axis of extent 1 gets zeros and draws nothing from the generator.
        for (float &x : *fields[d]) x = extent[d] > 1 ? shift(rng) : 0.0f;
    }
    return l;
}

// The arrays each operation takes, from a level's B, A, u, v, w.
std::vector<int> arraysof(Op what)
{
    // The numbers index the list B, A, u, v, w in inputsof, and their order is the order of the
    // inputs. For 'expand' the first is index 2, so u arrives as input 2, whereas in a tensor call
    // it is input 4; the messages expected by the rejection tests follow this.
    switch (what) {
    case kReduce: case kSmooth: case kNoise: return {0};
    case kExpand: case kFinish: return {2, 3, 4};
    case kNormalise: return {0, 1};
    default: return {0, 1, 2, 3, 4};
    }
}

// Makes new arrays on the level's own grid from the vectors p.what needs. Calls with another
// layout, such as two channels or double volumes, build their arrays themselves and go through
// call.
std::vector<Array> inputsof(const Level &l, const Params &p)
{
    std::vector<Array> in;
    const std::vector<float> *arrays[5] = {&l.B, &l.A, &l.u, &l.v, &l.w};
    for (int i : arraysof(p.what)) in.push_back(makesingle(l.dims, *arrays[i]));
    return in;
}

// What one call gave: the single outputs in order, res (the first double
// output; NaN where there is none) and the values of the other double ones.
struct Result {
    // The outputs of class single, in the order they came back. Doubles are sorted into the two
    // members below whatever slot they came from.
    std::vector<std::vector<float>> fields;
    // NaN compares equal to NaN in sameres, so two results of an operation without a double output
    // still match.
    double res = std::nan("");
    // Later doubles are strung together without a mark between outputs. A step leaves the 4 values
    // of its extent here. A rigid step leaves 41: the other 35 of its 36 matrix entries, the first
    // being in res, then the 6 of its vector.
    std::vector<double> rest;
};

// The call of p.what on the given arrays; single outputs of the shape given
// (none: the level's).
Result call(const std::vector<Array> &arrays, const Params &p, std::vector<int> shape)
{
    // The number of outputs asked for is the operation's full count, and each is checked for class
    // and shape below, so a test that uses call or run gets those checks without writing them.
    const int nlhs = outputsof(p.what);
    const Words words = wordsof(kOpNames[p.what], namedof(p));
    ModuleCall call = callmodule(flowlevel(), nlhs, inputs(words, arrays));
    Result r;
    // A raised error is recorded as a failure, but the caller still gets a Result, with no fields
    // in it. Tests that index fields directly should therefore first assert their number, as many
    // here do.
    EXPECT_FALSE(call.outcome.raised) << call.outcome.message;
    if (call.outcome.raised) return r;
    EXPECT_TRUE(call.inputsUnchanged);
    // The host counts the arrays the module creates. Equality with nlhs means that no temporary
    // host array was made beside the outputs.
    EXPECT_EQ(call.outcome.created, nlhs);
    // Relies on callmodule providing at least one slot more than nlhs; that extra slot must still
    // be null after the call.
    EXPECT_EQ(call.outputs[nlhs].get(), nullptr) << "a slot past those asked for was filled";
    bool first = true;
    for (int q = 0; q < nlhs; ++q) {
        const Array &out = call.outputs[q];
        // The class, not the position, decides where an output goes, so one loop serves operations
        // that return only fields, only doubles or a mixture.
        if (mxGetClassID(out.get()) == mxSINGLE_CLASS) {
            EXPECT_EQ(out.dims(), shape);
            r.fields.push_back(out.values());
            continue;
        }
        EXPECT_EQ(mxGetClassID(out.get()), mxDOUBLE_CLASS);
        const double *d = static_cast<const double *>(mxGetData(out.get()));
        for (size_t i = 0; i < out.size(); ++i) {
            // The flag spans outputs, so only the very first double of the call becomes res. For a
            // step, output 4 fills res and the four values of output 5 go to rest; for noise, one
            // output of two values fills both.
            if (first) r.res = d[i];
            else r.rest.push_back(d[i]);
            first = false;
        }
    }
    // The number of single outputs, indexed by Op: 9 for the tensor, 0 for the residual, the rigid
    // step and the noise estimate. 'normalise' has 2 even when given double volumes, so its
    // results are expected in single precision for either class.
    constexpr size_t fields[] = {3, 0, 9, 3, 0, 1, 3, 3, 2, 1, 0};
    EXPECT_EQ(r.fields.size(), fields[p.what]);
    return r;
}

// For operations whose outputs lie on the level's grid. Reduce, expand and calls with channels
// have another shape to expect and go through call directly.
Result run(const Level &l, const Params &p) { return call(inputsof(l, p), p, l.dims); }

::testing::AssertionResult sameres(double a, double b)
{
    // Bits are compared rather than values, so 0.0 and -0.0 count as different. NaNs are the
    // exception: two of them match whatever their payload, since the bits of a NaN carry nothing
    // these tests want to pin.
    if ((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "res " << a << " vs " << b;
}

::testing::AssertionResult sameresult(const Result &a, const Result &b)
{
    // Field counts are compared before contents, so indexing b with a's count stays in range. The
    // first difference found ends the comparison and is named in the failure.
    if (a.fields.size() != b.fields.size())
        return ::testing::AssertionFailure() << a.fields.size() << " vs " << b.fields.size() << " fields";
    for (size_t q = 0; q < a.fields.size(); ++q) {
        ::testing::AssertionResult same = samebits(a.fields[q], b.fields[q]);
        // Counts from 1 among the single outputs.
        if (!same) return same << " (output " << q + 1 << ")";
    }
    if (a.rest.size() != b.rest.size())
        return ::testing::AssertionFailure() << a.rest.size() << " vs " << b.rest.size() << " doubles";
    for (size_t i = 0; i < a.rest.size(); ++i) {
        ::testing::AssertionResult same = sameres(a.rest[i], b.rest[i]);
        // Counts from 1 with res as double 1, so rest[0] is reported as double 2. A mismatch in a
        // rigid step's vector, rest[35] onwards, shows as double 37 or later.
        if (!same) return same << " (double " << i + 2 << ")";
    }
    return sameres(a.res, b.res);
}

// Used for SCOPED_TRACE. snprintf cuts the text to the buffer, so a longer description loses its
// end and overruns nothing. The thread count is left out, and the thread tests add it to their own
// messages.
std::string describe(const Level &l, const Params &p)
{
    char s[200];
    std::snprintf(s, sizeof s,
                  "%d x %d x %d, %s, correct %d, robust %d, rho %g, local %d (window %g "
                  "%g %g), affine %d",
                  l.n1, l.n2, l.n3, kOpNames[p.what], p.correct, p.robust, p.rho, p.local,
                  p.window[0], p.window[1], p.window[2], p.affine);
    return s;
}

// ---- rejected calls ------------------------------------------------------

// A call as the host would make it, every input held: the operation's name
// (or anything in its place), the arrays, then names and values.
struct Inputs {
    // Owns the arrays that handles points into. Returning the struct by value moves the owners
    // along with the pointers, so the handles stay valid for as long as the Inputs object lives.
    std::vector<Array> held;
    std::vector<const mxArray *> handles;
};

// The inputs are given as a function, so the arrays of a case are built when that case runs and
// freed when it ends. The id and the message are compared as whole strings, so a reworded message
// in the module needs its case here changed too.
struct ErrorCase {
    const char *what;
    int nlhs;
    std::function<Inputs()> inputs;
    const char *id;
    std::string message;
};

// Beyond the identifier and the text, this pins that a refused call leaves no trace: no host array
// was created before the error, the output slots are still null and the inputs hold what they
// held. Validation in the module must therefore finish before the first output is allocated.
void expectrejected(const ErrorCase &c)
{
    SCOPED_TRACE(c.what);
    const Inputs in = c.inputs();
    ModuleCall call = callmodule(flowlevel(), c.nlhs, in.handles);
    EXPECT_TRUE(call.outcome.raised);
    EXPECT_STREQ(mexhostErrorId(), c.id);
    EXPECT_EQ(call.outcome.message, c.message);
    EXPECT_EQ(call.outcome.created, 0) << "arrays made before the error";
    for (const Array &out : call.outputs) EXPECT_EQ(out.get(), nullptr);
    EXPECT_TRUE(call.inputsUnchanged);
}

// A valid 3 x 4 x 5 call of what as a flat list of inputs (the name first),
// then changed.
Inputs levelargs(Op what = kTensor, const std::function<void(std::vector<Array> &)> &change = {},
                 Params p = Params())
{
    // The same seed each time, so two cases differ in the change applied and in nothing else.
    std::mt19937 rng(1);
    const Level l = randomlevel(rng, 3, 4, 5);
    p.what = what;
    // Makes the target grid 2 x 1 x 1, a valid size for both reduce and expand of the 3 x 4 x 5
    // level. Operations without a size ignore it.
    p.size[0] = 2;
    Inputs in;
    in.held.push_back(makechars(kOpNames[what]));
    for (Array &a : inputsof(l, p)) in.held.push_back(std::move(a));
    // The pairs are flattened into one list, so that a change can replace, drop or insert at an
    // arbitrary position.
    for (auto &nv : namedof(p)) {
        in.held.push_back(makechars(nv.first.c_str()));
        in.held.push_back(std::move(nv.second));
    }
    if (change) change(in.held);
    // The pointers are collected after the change has run. Taken earlier, they would still refer
    // to arrays that the change has replaced or erased.
    for (const Array &a : in.held) in.handles.push_back(a.get());
    return in;
}

// The position (0-based, in levelargs' list) of the value of the named
// parameter; -1 when it is not there.
int valueat(const std::vector<Array> &in, const char *name)
{
    // Starts past the operation's name and stops one short of the end, so a match has a value
    // behind it. Array inputs are skipped by the class test before their text is read. If a name
    // occurs twice, the position of the first is returned.
    for (size_t i = 1; i + 1 < in.size(); ++i)
        if (mxIsChar(in[i].get()) && chars(in[i]) == name) return static_cast<int>(i + 1);
    return -1;
}

// A call of what with the named parameter's value replaced.
std::function<Inputs()> withvalue(const char *name, std::function<Array()> make, Op what = kTensor)
{
    // The outer function copies name, make and what, since the case runs after this call has
    // returned. The inner one can capture by reference because levelargs calls it before
    // returning. The assertion leaves just the inner function: the call then goes out unchanged
    // and the rejection checks fail as well.
    return [=] {
        return levelargs(what, [&](std::vector<Array> &in) {
            const int at = valueat(in, name);
            ASSERT_GE(at, 0) << name;
            in[at] = make();
        });
    };
}

// The value goes in as a 1 x 1 double, the class the module wants for a scalar, so the expected
// refusal concerns the number and not its type.
std::function<Inputs()> withparam(const char *name, double value, Op what = kTensor)
{
    return withvalue(name, [=] { return doubles({value}); }, what);
}

TEST(FlowLevelErrors, RejectedCallsRaiseTheirIdentifierAndMessageAndLeaveNothing)
{
    // Input i (1-based, the name being input 1) replaced.
    const auto set = [](int position, std::function<Array()> make, Op what = kTensor) {
        // Positions count from 1 to match the module's messages: position 2 of a tensor call is
        // the array that the messages call "Input 2 (B)".
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) { in[position - 1] = make(); });
        };
    };
    // For faults that replacing one input cannot express, such as removing or inserting inputs or
    // altering several arrays together.
    const auto change = [](std::function<void(std::vector<Array> &)> f, Op what = kTensor) {
        return [=] { return levelargs(what, f); };
    };
    const auto single = [](std::vector<int> d) { return [=] { return makesingle(d, {0.5f}); }; };
    const auto ofclass = [](mxClassID c, std::vector<int> d) { return [=] { return makearray(c, d); }; };
    const auto text = [](const char *s) { return [=] { return makechars(s); }; };
    // Serves the window, size, units, centre and spacing. The size cases sit on the limits: 2^24 x
    // 2^7 x 1 is exactly 2^31 voxels, one too many, and three extents of 2^24 make 2^72, a product
    // that would wrap round to 0 in 64 bits and pass for a small grid.
    const auto three = [](double a, double b, double c) { return [=] { return doubles({a, b, c}); }; };
    const double nan = std::nan(""), inf = HUGE_VAL;
    // The two wordings separate the operations that accept a fourth dimension of channels from
    // those that do not: 'tensor' and 'reduce' answer with the second, 'smooth' with this one.
    const std::string badfirst =
        "must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.";
    const std::string badchannels =
        "must be a non-empty 2-D, 3-D or 4-D array of fewer than 2^31 elements.";
    const char *nargin = "flowlevel:nargin", *cls = "flowlevel:class", *size = "flowlevel:size",
               *nargout = "flowlevel:nargout", *operation = "flowlevel:operation",
               *parameter = "flowlevel:parameter", *value = "flowlevel:value",
               *range = "flowlevel:range", *missing = "flowlevel:missing";
    // Index 0 is the operation's name, so this removes the first array. In a tensor call the text
    // "robust" then stands where the fifth array should be, and the module has to report the count
    // of arrays.
    const auto dropfirstarray = [](std::vector<Array> &in) { in.erase(in.begin() + 1); };
    // The name/value pair of the named parameter taken out.
    const auto drop = [](const char *name, Op what = kTensor) {
        // valueat gives the index of the value, so the name is one before it. The half-open range
        // from at - 1 to at + 1 takes out those two inputs and leaves the remaining pairs aligned.
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) {
                const int at = valueat(in, name);
                ASSERT_GE(at, 0) << name;
                in.erase(in.begin() + at - 1, in.begin() + at + 1);
            });
        };
    };
    // The new pair goes behind a complete tensor call of 34 inputs, so its name is input 35, the
    // number two of the expected messages carry.
    const auto append = [](std::function<Array()> a, std::function<Array()> b, Op what = kTensor) {
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) {
                in.push_back(a());
                in.push_back(b());
            });
        };
    };
    const auto one = [](double x) { return [=] { return doubles({x}); }; };
    const auto valid = [](Op what) { return [=] { return levelargs(what); }; };

    // Several cases break two rules at once to pin the order of the module's checks: the
    // operation's name comes before the output count, the number of arrays before the output
    // count, the output count before the values, array sizes before the values, unknown names
    // before missing ones, and a value out of range before a missing parameter. Reordering the
    // checks in the module would make these cases fail even though each single check still works.
    const ErrorCase cases[] = {
        {"no inputs", 10, [] { return Inputs(); }, operation, "The first input must name an operation."},
        {"an array first", 10, set(1, single({3, 4, 5})), operation, "The first input must name an operation."},
        {"a name of two rows", 10, set(1, [] { return makearray(mxCHAR_CLASS, {2, 3}); }), operation,
         "There is no operation of that name."},
        {"an unknown operation", 10, set(1, text("tensors")), operation, "There is no operation 'tensors'."},
        {"an operation in capitals", 10, set(1, text("TENSOR")), operation, "There is no operation 'TENSOR'."},
        {"an empty name", 10, set(1, text("")), operation, "There is no operation of that name."},
        {"a name too long to be one", 10, set(1, text("tensortensortensortensortensortensor")), operation,
         "There is no operation of that name."},
        {"an unknown operation and no outputs", 0, set(1, text("bogus")), operation,
         "There is no operation 'bogus'."},

        {"the name alone", 10, [] { return levelargs(kTensor, [](std::vector<Array> &in) { in.resize(1); }); },
         nargin, "'tensor' takes 5 arrays (B, A, u, v, w) before its parameters."},
        {"tensor with 4 arrays", 10, change(dropfirstarray), nargin,
         "'tensor' takes 5 arrays (B, A, u, v, w) before its parameters."},
        {"warp with 6 arrays", 3,
         change([](std::vector<Array> &in) { in.insert(in.begin() + 1, makesingle({3, 4, 5}, {1})); }, kWarp),
         nargin, "'warp' takes 5 arrays (B, A, u, v, w) before its parameters."},
        {"reduce with two arrays", 1,
         change([](std::vector<Array> &in) { in.insert(in.begin() + 1, makesingle({3, 4, 5}, {1})); }, kReduce),
         nargin, "'reduce' takes 1 array (V) before its parameters."},
        {"normalise with one array", 2, change(dropfirstarray, kNormalise), nargin,
         "'normalise' takes 2 arrays (I1, I2) before its parameters."},
        {"a name without its value", 10, change([](std::vector<Array> &in) { in.pop_back(); }), nargin,
         "The parameters of 'tensor' come in name/value pairs."},
        {"an array too few and a wrong output count", 2, change(dropfirstarray), nargin,
         "'tensor' takes 5 arrays (B, A, u, v, w) before its parameters."},

        {"warp, 2 outputs", 2, valid(kWarp), nargout, "'warp' gives 3 outputs."},
        {"warp, no output", 0, valid(kWarp), nargout, "'warp' gives 3 outputs."},
        {"residual, 2 outputs", 2, valid(kResidual), nargout, "'residual' gives at most 1 output."},
        {"tensor, 9 outputs", 9, valid(kTensor), nargout, "'tensor' gives 10 outputs."},
        {"tensor, 11 outputs", 11, valid(kTensor), nargout, "'tensor' gives 10 outputs."},
        {"reduce, 2 outputs", 2, valid(kReduce), nargout, "'reduce' gives at most 1 output."},
        {"step, 3 outputs", 3, valid(kStep), nargout, "'step' gives 5 outputs."},
        {"normalise, 1 output", 1, valid(kNormalise), nargout, "'normalise' gives 2 or 3 outputs."},
        {"normalise, 4 outputs", 4, valid(kNormalise), nargout, "'normalise' gives 2 or 3 outputs."},
        {"noise, 2 outputs", 2, valid(kNoise), nargout, "'noise' gives at most 1 output."},
        {"rigid, 1 output", 1, valid(kRigid), nargout, "'rigid' gives 2 outputs."},
        {"a wrong output count and a value out of range", 3, withparam("rho", -1), nargout,
         "'tensor' gives 10 outputs."},

        {"double B", 10, set(2, ofclass(mxDOUBLE_CLASS, {3, 4, 5})), cls,
         "Input 2 (B) must be a single-precision array."},
        {"int32 A", 10, set(3, ofclass(mxINT32_CLASS, {3, 4, 5})), cls,
         "Input 3 (A) must be a single-precision array."},
        {"logical u", 10, set(4, ofclass(mxLOGICAL_CLASS, {3, 4, 5})), cls,
         "Input 4 (u) must be a single-precision array."},
        {"cell w", 10, set(6, ofclass(mxCELL_CLASS, {1, 1})), cls,
         "Input 6 (w) must be a single-precision array."},
        {"double u of expand", 3, set(2, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), kExpand), cls,
         "Input 2 (u) must be a single-precision array."},
        {"double V of smooth", 1, set(2, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), kSmooth), cls,
         "Input 2 (V) must be a single-precision array."},
        {"int16 I1 of normalise", 2, set(2, ofclass(mxINT16_CLASS, {3, 4, 5}), kNormalise), cls,
         "Input 2 (I1) must be a single or double array."},
        {"double I1 and single I2", 2, set(2, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), kNormalise), cls,
         "Input 3 (I2) must be of the class of input 2."},
        {"single I1 and double I2", 2, set(3, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), kNormalise), cls,
         "Input 3 (I2) must be a single or double array."},

        {"5-D arrays", 10, change([](std::vector<Array> &in) {
             // All five arrays are changed together, so their sizes agree with one another and the
             // number of dimensions is the one thing wrong.
             for (int i = 1; i <= 5; ++i) in[i] = makesingle({3, 4, 5, 2, 2}, {1});
         }), size, "Input 2 (B) " + badchannels},
        {"a field of channels", 10, change([](std::vector<Array> &in) {
             // Four dimensions are fine for B and A, which may hold channels, but the field has to
             // be given once for all of them, hence a complaint about input 4 and not input 2.
             for (int i = 1; i <= 5; ++i) in[i] = makesingle({3, 4, 5, 2}, {1});
         }), size, "Input 4 (u) must be of the size of one channel of input 2 (B)."},
        {"A of another count of channels", 10, change([](std::vector<Array> &in) {
             // Both volumes are valid on their own, with 2 and 3 channels; it is their
             // disagreement that is refused, and it is reported for A before the field is looked
             // at.
             in[1] = makesingle({3, 4, 5, 2}, {1});
             in[2] = makesingle({3, 4, 5, 3}, {1});
         }), size, "Input 3 (A) must be of the size of input 2 (B)."},
        {"4-D V of smooth", 1, set(2, single({3, 4, 5, 2}), kSmooth), size, "Input 2 (V) " + badfirst},
        {"empty arrays", 10, change([](std::vector<Array> &in) {
             for (int i = 1; i <= 5; ++i) in[i] = makearray(mxSINGLE_CLASS, {3, 0, 5});
         }), size, "Input 2 (B) " + badchannels},
        {"an empty V", 1, set(2, ofclass(mxSINGLE_CLASS, {0, 3}), kReduce), size, "Input 2 (V) " + badchannels},
        {"an empty V of smooth", 1, set(2, ofclass(mxSINGLE_CLASS, {0, 3}), kSmooth), size, "Input 2 (V) " + badfirst},
        {"A with an extent swapped", 10, set(3, single({4, 3, 5})), size,
         "Input 3 (A) must be of the size of input 2 (B)."},
        {"u of one slice fewer", 10, set(4, single({3, 4, 4})), size,
         "Input 4 (u) must be of the size of input 2 (B)."},
        {"v as a 2-D array of as many elements", 10, set(5, single({12, 5})), size,
         "Input 5 (v) must be of the size of input 2 (B)."},
        {"w with a fourth dimension", 10, set(6, single({3, 4, 5, 2})), size,
         "Input 6 (w) must be of the size of input 2 (B)."},
        {"w of finish of another size", 3, set(4, single({3, 4}), kFinish), size,
         "Input 4 (w) must be of the size of input 2 (u)."},
        {"I2 of another size", 2, set(3, single({3, 5, 4}), kNormalise), size,
         "Input 3 (I2) must be of the size of input 2 (I1)."},
        {"w 4-D and a value out of range", 10, [] {
             // Input 6 is index 5. Both this array and rho are invalid, and the message about the
             // array must win.
             return levelargs(kTensor, [](std::vector<Array> &in) {
                 in[5] = makesingle({3, 4, 5, 2}, {1});
                 in[valueat(in, "rho")] = doubles({-1});
             });
         }, size, "Input 6 (w) must be of the size of input 2 (B)."},

        {"a number for a name", 10, append(one(1), one(2)), parameter,
         "Input 35 must name a parameter of 'tensor'."},
        {"an empty name", 10, append(text(""), one(2)), parameter,
         "Input 35 must name a parameter of 'tensor'."},
        {"an unknown parameter", 10, append(text("bogus"), one(2)), parameter,
         "'tensor' has no parameter 'bogus'."},
        {"a parameter in capitals", 10, append(text("Rho"), one(2)), parameter,
         "'tensor' has no parameter 'Rho'."},
        {"a parameter of another operation", 10, append(text("sweeps"), one(2)), parameter,
         "'tensor' has no parameter 'sweeps'."},
        {"threads twice", 10, append(text("threads"), one(2)), parameter,
         "The parameter 'threads' is given twice."},
        {"size of finish", 3, append(text("size"), three(2, 2, 2), kFinish), parameter,
         "'finish' has no parameter 'size'."},
        {"an unknown parameter before one missing", 1, [] {
             // One step back from the value is the name. Renaming it makes a call with an unknown
             // parameter that also lacks sigma, and the unknown name is to be reported.
             return levelargs(kSmooth, [](std::vector<Array> &in) {
                 in[valueat(in, "sigma") - 1] = makechars("sigmas");
             });
         }, parameter, "'smooth' has no parameter 'sigmas'."},

        {"no rho", 10, drop("rho"), missing, "'tensor' needs the parameter 'rho'."},
        {"no motion", 3, drop("motion", kWarp), missing, "'warp' needs the parameter 'motion'."},
        {"no threads", 2, drop("threads", kNormalise), missing, "'normalise' needs the parameter 'threads'."},
        {"no units", 5, drop("units", kStep), missing, "'step' needs the parameter 'units'."},
        {"no spacing", 2, drop("spacing", kRigid), missing, "'rigid' needs the parameter 'spacing'."},
        {"no size", 1, drop("size", kReduce), missing, "'reduce' needs the parameter 'size'."},
        {"no floor", 1, drop("floor", kNoise), missing, "'noise' needs the parameter 'floor'."},
        {"no parameters at all", 1,
         change([](std::vector<Array> &in) { in.resize(2); }, kSmooth), missing,
         "'smooth' needs the parameter 'sigma'."},

        {"single scale", 10, withvalue("scale", [] { return makesingle({1, 1}, {1}); }), value,
         "The parameter 'scale' must be a double scalar."},
        {"int32 threads", 10, withvalue("threads", [] { return makescalar(2, mxINT32_CLASS); }), value,
         "The parameter 'threads' must be a double scalar."},
        {"logical gain", 10, withvalue("gain", [] { return flag(true); }), value,
         "The parameter 'gain' must be a double scalar."},
        {"two values of rho", 10, withvalue("rho", [] { return doubles({1, 2}); }), value,
         "The parameter 'rho' must be a double scalar."},
        {"an empty rho", 10, withvalue("rho", [] { return doubles({}, {0, 0}); }), value,
         "The parameter 'rho' must be a double scalar."},
        {"text for correct", 10, withvalue("correct", text("y")), value,
         "The parameter 'correct' must be a logical or double scalar."},
        {"two windows", 10, withvalue("window", [] { return doubles({1, 2}); }), value,
         "The parameter 'window' must be three doubles."},
        {"a single size", 1, withvalue("size", [] { return makesingle({1, 3}, {2}); }, kReduce), value,
         "The parameter 'size' must be three doubles."},
        {"a 4x3 map", 3, withvalue("motion", [] { return doubles(std::vector<double>(12, 0), {4, 3}); }, kWarp),
         value, "The parameter 'motion' must be a 3x4 double array or []."},
        {"a mask of another size", 10, withvalue("mask", [] { return makesingle({3, 4, 4}, {1}); }), value,
         "The parameter 'mask' must be a single array of the size of B, or []."},
        {"a double mask", 10, withvalue("mask", [] { return makearray(mxDOUBLE_CLASS, {3, 4, 5}); }), value,
         "The parameter 'mask' must be a single array of the size of B, or []."},
        {"a mask of 0.5", 10, withvalue("mask", [] { return makesingle({3, 4, 5}, {1, 0.5f}); }), range,
         "The parameter 'mask' must be 0 or 1 at every voxel."},
        {"a mask with NaN", 3, withvalue("mask", [] { return makesingle({3, 4, 5}, {1, kNaN}); }, kWarp), range,
         "The parameter 'mask' must be 0 or 1 at every voxel."},
        {"a map of 12 values in a row", 3,
         withvalue("motion", [] { return doubles(std::vector<double>(12, 0)); }, kWarp), value,
         "The parameter 'motion' must be a 3x4 double array or []."},

        {"scale Inf", 10, withparam("scale", inf), range, "The parameter 'scale' must be a finite number."},
        {"scale NaN", 10, withparam("scale", nan), range, "The parameter 'scale' must be a finite number."},
        {"correct 2", 10, withparam("correct", 2), range, "The parameter 'correct' must be true or false."},
        {"robust -1", 10, withparam("robust", -1), range, "The parameter 'robust' must be true or false."},
        {"robust 0.5", 10, withparam("robust", 0.5), range, "The parameter 'robust' must be true or false."},
        {"local NaN", 10, withparam("local", nan), range, "The parameter 'local' must be true or false."},
        {"epsilon 0", 10, withparam("epsilon", 0), range, "The parameter 'epsilon' must be at least 1e-30."},
        {"epsilon NaN", 10, withparam("epsilon", nan), range, "The parameter 'epsilon' must be at least 1e-30."},
        {"gain Inf", 10, withparam("gain", inf), range, "The parameter 'gain' must be from 0 to 1e30."},
        {"gain above 1e30", 10, withparam("gain", 2e30), range, "The parameter 'gain' must be from 0 to 1e30."},
        {"rho below 0", 10, withparam("rho", -0.5), range, "The parameter 'rho' must be from 0 to 1e6."},
        {"rho above 1e6", 10, withparam("rho", 1.5e6), range, "The parameter 'rho' must be from 0 to 1e6."},
        {"rho NaN", 10, withparam("rho", nan), range, "The parameter 'rho' must be from 0 to 1e6."},
        {"window 1 below 0", 10, withvalue("window", three(-1, 1, 1)), range,
         "The parameter 'window' must be from 0 to 1e6."},
        {"window 2 NaN", 10, withvalue("window", three(1, nan, 1)), range,
         "The parameter 'window' must be from 0 to 1e6."},
        {"window 3 above 1e6", 10, withvalue("window", three(1, 1, 2e6)), range,
         "The parameter 'window' must be from 0 to 1e6."},
        {"shrink below 0", 10, withparam("shrink", -0.01), range, "The parameter 'shrink' must be from 0 to 1e30."},
        {"shrink Inf", 10, withparam("shrink", inf), range, "The parameter 'shrink' must be from 0 to 1e30."},
        {"bins above 4096", 10, withparam("bins", 4097), range, "The parameter 'bins' must be whole and from 0 to 4096."},
        {"bins of a half", 3, withparam("bins", 2.5, kWarp), range, "The parameter 'bins' must be whole and from 0 to 4096."},
        {"three scalings", 10, withvalue("scaling", [] { return doubles({0, 1, 0}); }), value,
         "The parameter 'scaling' must be four doubles or []."},
        {"a single scaling", 5, withvalue("scaling", [] { return makesingle({1, 4}, {0, 1, 0, 1}); }, kStep), value,
         "The parameter 'scaling' must be four doubles or []."},
        {"a factor of Inf", 1, withvalue("scaling", [=] { return doubles({0, 1, 0, inf}); }, kResidual), range,
         "The parameter 'scaling' must be finite."},
        {"a mean of NaN", 5, withvalue("scaling", [=] { return doubles({nan, 1, 0, 1}); }, kStep), range,
         "The parameter 'scaling' must be finite."},
        {"threads -1", 10, withparam("threads", -1), range,
         "The parameter 'threads' must be whole and from 0 to 1024."},
        {"threads 1.5", 10, withparam("threads", 1.5), range,
         "The parameter 'threads' must be whole and from 0 to 1024."},
        {"threads 1025", 10, withparam("threads", 1025), range,
         "The parameter 'threads' must be whole and from 0 to 1024."},
        {"threads NaN", 10, withparam("threads", nan), range,
         "The parameter 'threads' must be whole and from 0 to 1024."},
        {"T(1, 1) NaN", 10, withvalue("motion", [=] {
             // Column-major: index 0 is T(1, 1).
             std::vector<double> T = {nan, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
             return doubles(T, {3, 4});
         }), range, "The parameter 'motion' must be from -1e9 to 1e9."},
        {"T(3, 4) Inf", 10, withvalue("motion", [=] {
             // Index 11 is T(3, 4), from 2 + 3 x 3, the last value, so the range check has to
             // cover the whole map and not only its first columns.
             std::vector<double> T = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, inf};
             return doubles(T, {3, 4});
         }), range, "The parameter 'motion' must be from -1e9 to 1e9."},
        {"reduced to 0 rows", 1, withvalue("size", three(0, 2, 2), kReduce), range,
         "The parameter 'size' must be whole and from 1 to 2^24."},
        {"reduced to 1.5 columns", 1, withvalue("size", three(2, 1.5, 2), kReduce), range,
         "The parameter 'size' must be whole and from 1 to 2^24."},
        {"expanded beyond 2^24 slices", 3, withvalue("size", three(2, 2, 16777217), kExpand), range,
         "The parameter 'size' must be whole and from 1 to 2^24."},
        {"expanded to 2^31 voxels", 3, withvalue("size", three(16777216, 128, 1), kExpand), range,
         "The parameter 'size' must give fewer than 2^31 voxels."},
        {"reduced to 2^72 voxels, past 64 bits", 1, withvalue("size", three(16777216, 16777216, 16777216), kReduce),
         range, "The parameter 'size' must give fewer than 2^31 voxels."},
        {"sweeps below 0", 5, withparam("sweeps", -1, kStep), range, "The parameter 'sweeps' must be at least 0."},
        {"sweeps NaN", 5, withparam("sweeps", nan, kStep), range, "The parameter 'sweeps' must be at least 0."},
        {"alpha 0", 5, withparam("alpha", 0, kStep), range, "The parameter 'alpha' must be from 1e-30 to 1e30."},
        {"alpha Inf", 5, withparam("alpha", inf, kStep), range, "The parameter 'alpha' must be from 1e-30 to 1e30."},
        {"omega 0", 5, withparam("omega", 0, kStep), range, "The parameter 'omega' must be in (0, 2)."},
        {"omega above 2", 5, withparam("omega", 2.5, kStep), range, "The parameter 'omega' must be in (0, 2)."},
        {"omega 2, where the sweeps never settle", 5, withparam("omega", 2, kStep), range,
         "The parameter 'omega' must be in (0, 2)."},
        {"a unit below 1", 5, withvalue("units", three(1, 0.5, 1), kStep), range,
         "The parameter 'units' must be from 1 to 1e6."},
        {"a unit NaN", 5, withvalue("units", three(1, 1, nan), kStep), range,
         "The parameter 'units' must be from 1 to 1e6."},
        {"a centre NaN", 2, withvalue("centre", three(0, nan, 0), kRigid), range,
         "The parameter 'centre' must be from -1e9 to 1e9."},
        {"a centre beyond 1e9", 2, withvalue("centre", three(-2e9, 0, 0), kRigid), range,
         "The parameter 'centre' must be from -1e9 to 1e9."},
        {"a spacing of 0", 2, withvalue("spacing", three(1, 1, 0), kRigid), range,
         "The parameter 'spacing' must be from 1e-9 to 1e9."},
        {"a spacing above 1e9", 2, withvalue("spacing", three(1, 1, 2e9), kRigid), range,
         "The parameter 'spacing' must be from 1e-9 to 1e9."},
        {"sigma below 0", 1, withparam("sigma", -1, kSmooth), range, "The parameter 'sigma' must be from 0 to 1e6."},
        {"floor NaN", 1, withparam("floor", nan, kNoise), range, "The parameter 'floor' must be from 0 to 1e30."},
        {"a value out of range before one missing", 10, [] {
             // gain is made invalid and rho removed altogether. The pair is taken out as in drop,
             // and since replacing the value of gain moved nothing, the two lookups do not disturb
             // each other.
             return levelargs(kTensor, [](std::vector<Array> &in) {
                 in[valueat(in, "gain")] = doubles({-1});
                 const int at = valueat(in, "rho");
                 in.erase(in.begin() + at - 1, in.begin() + at + 1);
             });
         }, range, "The parameter 'gain' must be from 0 to 1e30."},
    };
    for (const ErrorCase &c : cases) expectrejected(c);
}

// 2^31 single elements: 8 GiB of address space, never touched.
TEST(FlowLevelErrors, ArraysOfTwoToTheThirtyOneElementsAreRejected)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs 8 GiB of lazily committed memory";
#endif
    expectrejected({"2^31-element B", 10,
                    [] {
                        // 65536 x 32768 is 2^16 x 2^15 = 2^31 elements, the first count that is
                        // too large. The other arrays stay at 3 x 4 x 5, so B's own limit has to
                        // be checked before the sizes are compared, or the message would be about
                        // input 3.
                        return levelargs(kTensor, [](std::vector<Array> &in) {
                            in[1] = makearray(mxSINGLE_CLASS, {65536, 32768});
                        });
                    },
                    "flowlevel:size",
                    "Input 2 (B) must be a non-empty 2-D, 3-D or 4-D array of fewer than "
                    "2^31 elements."});
}

// ---- results --------------------------------------------------------------

TEST(FlowLevel, OutputsTakeAsShapeAndTheResidualIsADoubleScalar)
{
    // The grids put an extent of 1 on each axis in turn and on all three together. A 4 x 5 x 1
    // level is passed as a 2-D array, so its outputs must come back 2-D too.
    std::mt19937 rng(2);
    for (const std::vector<int> &n :
         {std::vector<int>{4, 5, 6}, {4, 5, 1}, {1, 1, 1}, {7, 1, 1}, {1, 6, 1}, {1, 1, 5}}) {
        const Level l = randomlevel(rng, n[0], n[1], n[2]);
        for (Op what : {kWarp, kResidual, kTensor}) {
            Params p;
            p.what = what;
            SCOPED_TRACE(describe(l, p));
            const Result r = run(l, p);  // checks shapes, classes and counts
            EXPECT_EQ(r.fields.size(), what == kWarp ? 3u : what == kTensor ? 9u : 0u);
        }
    }
    // The residual with no output asked for still comes back in the first slot.
    const Level l = randomlevel(rng, 4, 5, 6);
    // call asks for the full number of outputs, so the case of none is made by hand with
    // callmodule.
    Params p;
    p.what = kResidual;
    const std::vector<Array> in = inputsof(l, p);
    const Words words = wordsof("residual", namedof(p));
    ModuleCall call = callmodule(flowlevel(), 0, inputs(words, in));
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    ASSERT_NE(call.outputs[0].get(), nullptr);
    EXPECT_EQ(call.outputs[1].get(), nullptr);
    // The value delivered without an output being asked for must have the bits of the one
    // delivered to an explicit output.
    EXPECT_TRUE(sameres(*static_cast<const double *>(mxGetData(call.outputs[0].get())), run(l, p).res));
}

// Parameters are read by name: any order of the pairs, and flags as logical
// or double values, give the same bits.
TEST(FlowLevel, ParametersInAnyOrderAndFlagsOfEitherClassGiveTheSameBits)
{
    std::mt19937 rng(7);
    const Level l = randomlevel(rng, 7, 6, 5);
    for (Op what : {kWarp, kTensor, kStep, kRigid}) {
        Params p;
        p.what = what;
        // Local matching is switched on so that window and shrink take part in the result; a value
        // read under the wrong name would then change bits.
        p.local = true;
        SCOPED_TRACE(kOpNames[what]);
        const Result want = run(l, p);
        Named named = namedof(p);
        std::reverse(named.begin(), named.end());
        // Logical flags become doubles of 1 or 0 after the reversal, so one call covers both the
        // order and the class. The new array is built from the old one before the assignment frees
        // it.
        for (auto &nv : named)
            if (mxGetClassID(nv.second.get()) == mxLOGICAL_CLASS)
                nv.second = doubles({*static_cast<bool *>(mxGetData(nv.second.get())) ? 1.0 : 0.0});
        const std::vector<Array> arrays = inputsof(l, p);
        const Words words = wordsof(kOpNames[what], std::move(named));
        ModuleCall call = callmodule(flowlevel(), outputsof(what), inputs(words, arrays));
        ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
        // The fields of want line up with the first outputs of the call because the single outputs
        // come before the double ones in these operations.
        for (size_t q = 0; q < want.fields.size(); ++q)
            EXPECT_TRUE(samebits(call.outputs[q].values(), want.fields[q])) << "output " << q + 1;
    }
}

// The stand-in host's char arrays: their 16-bit units, and no units for any
// other class.
TEST(StandInHost, CharArraysGiveTheirUnits)
{
    // The units are plain storage of the array, so mxGetChars and mxGetData must give the same
    // pointer. Six letters make a 1 x 6 row.
    const Array a = makechars("tensor");
    EXPECT_TRUE(mxIsChar(a.get()));
    EXPECT_EQ(a.dims(), (std::vector<int>{1, 6}));
    EXPECT_EQ(chars(a), "tensor");
    EXPECT_EQ(mxGetChars(a.get()), mxGetData(a.get()));
    for (mxClassID c : {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxUINT16_CLASS, mxLOGICAL_CLASS, mxCELL_CLASS}) {
        const Array b = makearray(c, {1, 3});
        EXPECT_FALSE(mxIsChar(b.get())) << c;
        EXPECT_EQ(mxGetChars(b.get()), nullptr) << c;
    }
}

// The residual at a point inside whose sample is b, in the order of the
// warp's roundings: the sample blended in as A + (b - A), then taken against A.
float warped(float b, float a)
{
    // The blend is kept in this form because a + (b - a) need not round to b. With a = 1 and b =
    // 1e-8 the difference rounds to -1, w becomes 0 and the residual -1, so the warped value is 0
    // and not 1e-8. Simplifying the expression would break the bit comparisons.
    const float w = a + (b - a) * 1.0f;
    return (w - a) * 1.0f;
}

// Known warps: the identity, a shift by one row (as a field and as T), and a
// field that takes every point out.
// A step's extent less the solver's seconds, the one value that differs from
// call to call: [finite, longest displacement, sweeps].
void dropseconds(Result &r)
{
    // The assertion returns from this function alone, so a result of the wrong length is reported
    // and left as it is. Call this once per result: a second call would find three values and
    // fail.
    ASSERT_EQ(r.rest.size(), 4u) << "a step's extent";
    r.rest.erase(r.rest.begin() + 2);
}

// A mask takes its voxels out of the data term: M and It are 0 there, the
// warped volume is the same (without the matching, which fits over the
// voxels left), the residual is the mean over the rest, and the tensor,
// without integration, is 0 there. A mask of ones is no mask, to the bit.
TEST(FlowLevel, AMaskTakesItsVoxelsOutOfTheDataTerm)
{
    std::mt19937 rng(8);
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "same");
        const Level l = randomlevel(rng, 9, 7, 6);
        Params p;
        p.what = kWarp;
        p.local = local;
        const Result all = run(l, p);
        p.mask.resize(l.size());
        // 7919 leaves 4 on division by 5, so the product is a multiple of 5 exactly where x is.
        // One voxel in five is masked: of the 9 x 7 x 6 = 378 voxels, the 76 at x = 0, 5, ...,
        // 375.
        for (size_t x = 0; x < l.size(); ++x) p.mask[x] = (x * 7919) % 5 != 0 ? 1.0f : 0.0f;
        p.maskdims = l.dims;
        const Result some = run(l, p);
        ASSERT_EQ(some.fields.size(), 3u);
        double total = 0, inside = 0;
        for (size_t x = 0; x < l.size(); ++x) {
            ASSERT_EQ(some.fields[2][x], all.fields[2][x] * p.mask[x]) << "M at " << x;
            // With local matching the fit is made over the voxels left in, so W and It may change
            // near masked ones. Only the zeros of It are then predictable, and they are tested in
            // the other branch.
            if (!local) {
                ASSERT_EQ(floatbits(some.fields[0][x]), floatbits(all.fields[0][x])) << "W at " << x;
                ASSERT_EQ(some.fields[1][x], all.fields[1][x] * p.mask[x]) << "It at " << x;
            } else if (p.mask[x] == 0) {
                ASSERT_EQ(some.fields[1][x], 0.0f) << "It at " << x;
            }
            // Masked voxels add 0 to both sums, since It and M are 0 there, so the quotient is the
            // mean over the voxels that remain.
            total += std::fabs(double(some.fields[1][x]));
            inside += some.fields[2][x];
        }
        p.what = kResidual;
        // A relative tolerance and not a bit comparison: this plain running sum may round
        // differently from the module's own summation.
        EXPECT_NEAR(run(l, p).res, total / inside, 1e-12 * total / inside);
        p.what = kTensor;
        // Integration would carry the products of neighbouring voxels into the masked ones, so the
        // zeros can be asserted only with a scale of 0.
        p.rho = 0;
        const Result tensor = run(l, p);
        ASSERT_EQ(tensor.fields.size(), 9u);
        for (size_t x = 0; x < l.size(); ++x) {
            if (p.mask[x] != 0) continue;
            for (int q = 0; q < 9; ++q) ASSERT_EQ(tensor.fields[q][x], 0.0f) << "J" << q << " at " << x;
        }
        // An all-ones mask is no mask, to the bit.
        std::fill(p.mask.begin(), p.mask.end(), 1.0f);
        for (Op what : {kWarp, kTensor, kStep, kRigid}) {
            p.what = what;
            Params none = p;
            none.mask.clear();
            Result with = run(l, p), without = run(l, none);
            // The step's extent includes the solver's time, which differs between two runs on the
            // same data and has to go before the bits are compared.
            if (what == kStep) {
                dropseconds(with);
                dropseconds(without);
            }
            EXPECT_TRUE(sameresult(with, without)) << kOpNames[what];
        }
    }
}

// Uses a 6 x 5 x 4 level, small enough to predict voxel by voxel. The expected values come from
// warped, so they carry the same single-precision roundings and can be compared as bits.
TEST(FlowLevel, KnownWarpsGiveTheirResiduals)
{
    std::mt19937 rng(3);
    const Level base = randomlevel(rng, 6, 5, 4);
    const size_t n = base.size();
    Params p;
    p.what = kWarp;
    for (bool correct : {false, true}) {
        p.correct = correct;
        SCOPED_TRACE(correct ? "with the correction" : "without the correction");

        // No field (and scale 0 whatever the field): W - A is B - A everywhere.
        Level still = base;
        std::fill(still.u.begin(), still.u.end(), 0.0f);
        std::fill(still.v.begin(), still.v.end(), 0.0f);
        std::fill(still.w.begin(), still.w.end(), 0.0f);
        // The random field is left in place and multiplied by 0, which has to give the same answer
        // as a field of zeros.
        Params zero = p;
        zero.scale = 0;
        for (const Result &r : {run(still, p), run(base, zero)}) {
            ASSERT_EQ(r.fields.size(), 3u);
            for (size_t x = 0; x < n; ++x) {
                const float d = warped(base.B[x], base.A[x]);
                ASSERT_EQ(floatbits(r.fields[1][x]), floatbits(d)) << "It at " << x;
                // W is predicted as A plus the residual and not as B, since the two may differ in
                // the last bit.
                ASSERT_EQ(floatbits(r.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
                ASSERT_EQ(r.fields[2][x], 1.0f) << "M at " << x;
            }
        }

        // One row down: the last row leaves the volume, W is A and It 0 there.
        Level shifted = still;
        // The first component moves along the rows, so every point samples the voxel at x + 1, the
        // next row of the same column.
        std::fill(shifted.u.begin(), shifted.u.end(), 1.0f);
        Params affine = p;
        affine.affine = true;
        affine.T[9] = 1;  // T(1, 4)
        // The same shift made in two ways: as a field of ones without a map, and as a zero field
        // with T(1, 4) = 1. The results must agree in all their bits.
        const Result byfield = run(shifted, p), bymap = run(still, affine);
        EXPECT_TRUE(sameresult(byfield, bymap));
        ASSERT_EQ(byfield.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            // There are 6 rows, so x % 6 == 5 marks the last one, whose point lands outside. The
            // conditional then avoids reading base.B[x + 1], which would be the next column's
            // first row or, at the final voxel, past the end.
            const bool last = x % 6 == 5;
            const float d = last ? 0.0f : warped(base.B[x + 1], base.A[x]);
            ASSERT_EQ(floatbits(byfield.fields[1][x]), floatbits(d)) << "It at " << x;
            ASSERT_EQ(floatbits(byfield.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
            ASSERT_EQ(byfield.fields[2][x], last ? 0.0f : 1.0f) << "M at " << x;
        }

        // T = [I 0] is the grid itself.
        Params identity = p;
        // T keeps its default here. Using the field of base shows that an identity map leaves the
        // field's displacements alone and does not replace them.
        identity.affine = true;
        EXPECT_TRUE(sameresult(run(base, identity), run(base, p)));

        // Every point out: W is A, It and M are 0, the residual is NaN.
        Params away = p;
        // Stretches displacements of up to 1.5 voxels to as much as 1.5 million, far beyond a
        // volume of six rows.
        away.scale = 1e6;
        const Result out = run(base, away);
        ASSERT_EQ(out.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            ASSERT_EQ(floatbits(out.fields[0][x]), floatbits(base.A[x])) << "W at " << x;
            ASSERT_EQ(out.fields[1][x], 0.0f) << "It at " << x;
            // Compared as bits, so M has to be +0; a -0 would pass a comparison of values.
            ASSERT_EQ(floatbits(out.fields[2][x]), 0u) << "M at " << x;
        }
        away.what = kResidual;
        // With no point inside, the mean has nothing to divide by, and the module answers NaN
        // instead of 0, which would look like a perfect match.
        EXPECT_TRUE(std::isnan(run(base, away).res));
    }
}

// res is the mean |It| over the points inside, the same from the residual and the tensor.
TEST(FlowLevel, ResidualIsTheMeanAbsoluteResidualInside)
{
    std::mt19937 rng(4);
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {9, 11, 1}, {200, 170, 3}})
        for (bool local : {false, true}) {
            const Level l = randomlevel(rng, n[0], n[1], n[2]);
            Params p;
            p.local = local;
            // Has an effect only when local is set; the other runs pass it along unused.
            p.window[0] = p.window[1] = p.window[2] = 6;
            p.what = kWarp;
            SCOPED_TRACE(describe(l, p));
            const Result warp = run(l, p);
            ASSERT_EQ(warp.fields.size(), 3u);
            double total = 0, inside = 0;
            for (size_t x = 0; x < l.size(); ++x) {
                total += std::fabs(double(warp.fields[1][x]));
                inside += warp.fields[2][x];
            }
            p.what = kResidual;
            const double res = run(l, p).res;
            p.what = kTensor;
            // Bits and not a tolerance: the two operations must sum the residuals in the same
            // order, so a change to the order in one of them has to be made in the other.
            EXPECT_TRUE(sameres(run(l, p).res, res));
            // Guards the division in the next check, which would be 0 / 0 if no point were inside.
            EXPECT_GT(inside, 0);
            EXPECT_NEAR(res, total / inside, 1e-12 * res);
        }
}

// With A = B and no field the residual is 0: the tensor's fourth column is 0
// and the robust weight is 1 wherever the point is inside.
TEST(FlowLevel, NoResidualLeavesTheFourthColumnZero)
{
    std::mt19937 rng(5);
    Level l = randomlevel(rng, 12, 10, 8);
    // Copying B makes the two volumes equal bit for bit, so with a zero field the sampled value
    // minus the fixed one is exactly 0 and no tolerance is needed.
    l.A = l.B;
    std::fill(l.u.begin(), l.u.end(), 0.0f);
    std::fill(l.v.begin(), l.v.end(), 0.0f);
    std::fill(l.w.begin(), l.w.end(), 0.0f);
    Params p;
    const Result robust = run(l, p);
    p.robust = false;
    const Result plain = run(l, p);
    // A residual of 0 gives the robust weight its full value of 1, so switching the weights off
    // must not change a bit.
    EXPECT_TRUE(sameresult(robust, plain));
    ASSERT_EQ(plain.fields.size(), 9u);
    EXPECT_EQ(plain.res, 0.0);
    // The nine fields are the upper triangle of a symmetric 4 x 4 matrix by rows, without its last
    // entry: J11 to J14 are 0 to 3, J22 to J24 are 4 to 6, J33 and J34 are 7 and 8. The fourth
    // column is thus 3, 6 and 8.
    for (int q : {3, 6, 8})  // J14, J24, J34
        for (float x : plain.fields[q]) ASSERT_EQ(x, 0.0f);
    // The diagonal must be positive somewhere; otherwise a tensor that is 0 throughout would pass
    // the checks above.
    for (int q : {0, 4, 7})  // J11, J22, J33
        EXPECT_GT(*std::max_element(plain.fields[q].begin(), plain.fields[q].end()), 0.0f);
}

// An integration scale or matching window so small that 2 sigma^2 underflows
// smooths nothing: the values of scale 0, not NaN.
TEST(FlowLevel, VanishingScalesSmoothNothing)
{
    std::mt19937 rng(6);
    const Level l = randomlevel(rng, 9, 8, 7);
    for (bool local : {false, true}) {
        Params none, tiny;
        none.local = tiny.local = local;
        none.rho = 0;
        // The square, 1e-400, is below the smallest double and becomes 0. A Gaussian weight of x =
        // 0 would then be exp of 0 / 0, a NaN, unless the module treats such a scale as no
        // smoothing.
        tiny.rho = 1e-200;
        none.window[0] = none.window[1] = none.window[2] = 0;
        tiny.window[0] = tiny.window[1] = tiny.window[2] = 1e-200;
        const Result want = run(l, none), got = run(l, tiny);
        ASSERT_EQ(got.fields.size(), 9u);
        ASSERT_EQ(want.fields.size(), 9u);
        for (int q = 0; q < 9; ++q)
            for (size_t x = 0; x < l.size(); ++x)
                ASSERT_EQ(got.fields[q][x], want.fields[q][x]) << "output " << q + 1 << " at " << x;
        EXPECT_TRUE(sameres(got.res, want.res));
    }
}

// ---- the same bits for every thread count ---------------------------------

// Grids whose blocks of slices (about 2^15 voxels each) split unevenly, planes
// larger than a block, thin axes (1, 2 or 3) in every place, one slice (2-D),
// and a different extent on every axis.
const std::vector<std::vector<int>> kThreadGrids = {
    {40, 30, 60}, {200, 170, 3}, {9, 11, 700}, {1, 50, 700}, {2, 33, 530}, {3, 29, 400},
    {37, 1, 900}, {31, 2, 600},  {30, 3, 400}, {20, 30, 2},  {190, 180, 1}, {1, 1, 300}};

// Compared with a run on one thread. 0 and 1024 are the two ends of the range the module accepts,
// and 5 and 7 rarely divide a number of blocks evenly, so the work is shared out unequally.
constexpr int kThreadCounts[] = {2, 5, 7, 0, 1024};

void expectsamebitsforanythreadcount(Params p, unsigned seed,
                                     const std::vector<std::vector<int>> &grids = kThreadGrids,
                                     bool wide = false)
{
    std::mt19937 rng(seed);
    for (const std::vector<int> &n : grids) {
        const Level l = randomlevel(rng, n[0], n[1], n[2], 1.5, wide);
        p.threads = 1;
        SCOPED_TRACE(describe(l, p));
        const Result one = run(l, p);
        // Stops when the reference run or something earlier in the test has failed. Otherwise the
        // remaining grids would repeat the same failure, and two empty results would compare as
        // equal.
        if (::testing::Test::HasFailure()) return;
        for (int threads : kThreadCounts) {
            p.threads = threads;
            // The level is built once per grid and the thread count is the one thing that varies,
            // so a difference in bits can come only from how the work was split or joined.
            EXPECT_TRUE(sameresult(run(l, p), one)) << threads << " threads";
        }
    }
}

TEST(FlowLevelThreads, TensorIsTheSameForAnyThreadCount)
{
    Params p;  // correction, robust weights, rho 2
    expectsamebitsforanythreadcount(p, 10);
}

TEST(FlowLevelThreads, TensorWithTheMapAndLocalMatchingIsTheSameForAnyThreadCount)
{
    Params p;
    // Correction and robust weights are switched off here, as the previous test has them on;
    // together the two cover both settings under threads.
    p.correct = false;
    p.robust = false;
    p.rho = 1.3;
    p.local = true;
    p.window[0] = 6.1;  // blocks of 2 voxels along the rows
    p.window[1] = 2;    // none along the columns
    p.window[2] = 9.7;  // of 3 along the slices
    p.affine = true;
    // Listed by columns: three columns near the identity, then a shift of (0.4, -0.3, 0.6) voxels.
    // The small off-diagonal terms make the sampling position vary along each axis, while most of
    // a large grid stays inside.
    const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
    std::copy(T, T + 12, p.T);
    expectsamebitsforanythreadcount(p, 11);
}

TEST(FlowLevelThreads, WarpWithLocalMatchingIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = kWarp;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 12.5;  // blocks of 5
    p.shrink = 0.3;
    // A negative factor reverses the field, which is random in both directions anyway, and one
    // that is not 1 makes the multiplication itself count.
    p.scale = -0.7;
    expectsamebitsforanythreadcount(p, 12);
}

TEST(FlowLevelThreads, ResidualIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = kResidual;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 1;  // the fit on the grid itself
    expectsamebitsforanythreadcount(p, 13);
    // Seven and ten blocks of residuals over twelve decades, whose sum in
    // any other order than the blocks' differs in its last bits.
    p.local = false;
    p.correct = false;
    // The first grid has 16 x 8 x 1600 = 204800 voxels, 6.25 times 2^15 and so seven blocks; the
    // second has 300000, 9.2 times 2^15 and so ten. The wide values make the total sensitive to
    // the order in which the blocks' sums are added.
    expectsamebitsforanythreadcount(p, 14, {{16, 8, 1600}, {1, 3, 100000}, {40, 30, 60}}, true);
}

TEST(FlowLevelThreads, WideIntegrationIsTheSameForAnyThreadCount)
{
    Params p;
    // The kernel reaches 36 voxels to each side, three times rho. On axes of 3, 29 or 1 voxels it
    // hangs over both ends at once, so the border handling meets every position on such an axis.
    p.rho = 12;  // 73 taps: wider than the short axes
    p.robust = false;
    expectsamebitsforanythreadcount(p, 15, {{3, 29, 400}, {37, 1, 900}, {200, 170, 3}});
}


// The pyramid's reduction and the field's expansion, a warp's increment (with
// cubic voxels and others), the field returned, the normalisation (of single
// and double volumes), the smoothing and the noise estimate.
TEST(FlowLevelThreads, TheOtherWorkIsTheSameForAnyThreadCount)
{
    std::mt19937 rng(16);
    // The shape a host would report: trailing extents of 1 go, but two dimensions stay. {114, 108,
    // 1} becomes {114, 108}, and {5, 1, 1} would become {5, 1}.
    const auto hostshape = [](std::vector<int> d) {
        while (d.size() > 2 && d.back() == 1) d.pop_back();
        return d;
    };
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {1, 50, 700}, {37, 1, 900},
                                      {190, 180, 1}, {9, 11, 700}, {3, 29, 400}}) {
        const Level l = randomlevel(rng, n[0], n[1], n[2]);
        const auto single = [&](const std::vector<float> &v) { return makesingle(l.dims, v); };
        const auto twice = [&](const std::vector<float> &v) {
            Array a = makearray(mxDOUBLE_CLASS, l.dims);
            double *d = static_cast<double *>(mxGetData(a.get()));
            // Gives the double volume digits that single precision cannot hold, so the path for
            // doubles is tested on data it would not see if the values were merely widened.
            for (size_t i = 0; i < v.size(); ++i) d[i] = double(v[i]) * 1000 + 1e-9 * double(i);
            return a;
        };
        // The lambdas stored here refer to locals of the loop body, which is fine because the
        // cases run and are destroyed within the same pass.
        struct Case {
            const char *name;
            Params p;
            std::function<std::vector<Array>()> arrays;
            std::vector<int> shape;
        };
        std::vector<Case> ops;
        Params p;
        p.what = kReduce;
        // Three fifths in integer arithmetic, kept at 1 or more: 190 becomes 114, 37 becomes 22,
        // and 1 x 3 / 5 = 0 is raised to 1, since a size of 0 is refused.
        for (int d = 0; d < 3; ++d) p.size[d] = std::max(1, n[d] * 3 / 5);
        ops.push_back({"reduce", p, [&] { return std::vector<Array>{}; },
                       hostshape({int(p.size[0]), int(p.size[1]), int(p.size[2])})});
        ops.back().arrays = [&] {
            std::vector<Array> in;
            in.push_back(single(l.B));
            return in;
        };
        p.what = kExpand;
        // About a third more: 40 becomes 53, while an axis of 1 stays 1 because 1 / 3 is 0.
        for (int d = 0; d < 3; ++d) p.size[d] = n[d] + n[d] / 3;
        ops.push_back({"expand", p, [&] {
                           std::vector<Array> in;
                           for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(single(*x));
                           return in;
                       },
                       hostshape({int(p.size[0]), int(p.size[1]), int(p.size[2])})});
        const auto level5 = [&] {
            std::vector<Array> in;
            for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) in.push_back(single(*x));
            return in;
        };
        // Starts again from the defaults, so that the sizes set for reduce and expand do not
        // travel into the cases below. The same reset comes before the other groups.
        p = Params();
        p.what = kStep;
        ops.push_back({"increment", p, level5, l.dims});
        // Unequal units stand for voxels that are not cubic. They must be at least 1, the lower
        // limit the module sets.
        p.units[0] = 1.5;
        p.units[2] = 2;
        p.local = true;
        p.window[0] = p.window[1] = p.window[2] = 6;
        ops.push_back({"increment, other voxels", p, level5, l.dims});
        p = Params();
        p.what = kFinish;
        p.affine = true;
        const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
        std::copy(T, T + 12, p.T);
        ops.push_back({"field returned", p, [&] {
                           std::vector<Array> in;
                           for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(single(*x));
                           return in;
                       },
                       l.dims});
        p = Params();
        p.what = kNormalise;
        ops.push_back({"normalise", p, [&] {
                           std::vector<Array> in;
                           in.push_back(single(l.B));
                           in.push_back(single(l.A));
                           return in;
                       },
                       l.dims});
        ops.push_back({"normalise doubles", p, [&] {
                           std::vector<Array> in;
                           in.push_back(twice(l.B));
                           in.push_back(twice(l.A));
                           return in;
                       },
                       l.dims});
        p.what = kSmooth;
        p.sigma = 2.5;
        ops.push_back({"smooth", p, [&] {
                           std::vector<Array> in;
                           in.push_back(single(l.B));
                           return in;
                       },
                       l.dims});
        p.what = kNoise;
        p.floor = 0.01;
        // Reuses the arrays of the smoothing case just added. The new case, with its copy of that
        // function, is complete before push_back may move the vector's storage.
        ops.push_back({"noise", p, ops.back().arrays, l.dims});
        p = Params();
        p.what = kRigid;
        for (int d = 0; d < 3; ++d) {
            // The middle of the axis with voxels counted from 1: 20.5 for 40 rows, 1 for an axis
            // of one voxel.
            p.centre[d] = (n[d] + 1) / 2.0;
            p.spacing[d] = d == 2 ? 2 : 1;
        }
        ops.push_back({"rigid step", p, level5, l.dims});
        for (Case &op : ops) {
            SCOPED_TRACE(describe(l, op.p) + ", " + op.name);
            op.p.threads = 1;
            // The inputs are made once and reused for the thread counts below. call checks after
            // each run that the module left them unchanged, so later runs see the same data.
            std::vector<Array> in = op.arrays();
            Result one = call(in, op.p, op.shape);
            // Removed from the reference and from each compared run alike, so that the remaining
            // three values of the extent sit at the same places.
            if (op.p.what == kStep) dropseconds(one);
            for (int threads : kThreadCounts) {
                op.p.threads = threads;
                Result r = call(in, op.p, op.shape);
                if (op.p.what == kStep) dropseconds(r);
                EXPECT_TRUE(sameresult(r, one)) << threads << " threads";
            }
        }
    }
}

// ---- the solver's sweeps shared among threads -------------------------------

// Thread counts of the solve: 0 stands for one per processor.
constexpr int kSolveThreads[] = {1, 2, 7, 0, 1024};

// The kernel is handed an actual number of threads here, so the 0 of the lists is turned into the
// processor count before the call.
int threadsof(int t) { return t == 0 ? level::cpucount() : t; }

// level::relaxlevel on p's arrays; the sweeps it ran.
int64_t relaxlevel(SolverProblem &p, const level::Grid &g, double cap, int threads,
                   level::Lanes lanes)
{
    const float *J[9];
    for (int q = 0; q < 9; ++q) J[q] = p.J[q].data();
    // A count no solve can return, so a kernel that forgot to set it would fail the comparison
    // with the expected sweeps.
    int64_t ran = -1;
    // The increments in p.d are both the starting values and the result. The tests therefore pass
    // a fresh copy of their problem each time, or a second run would go on from where the first
    // stopped.
    EXPECT_TRUE(level::relaxlevel(J, p.f[0].data(), p.f[1].data(), p.f[2].data(), g, cap, p.alpha,
                                  p.omega, threadsof(threads), p.d[0].data(), p.d[1].data(),
                                  p.d[2].data(), &ran, lanes));
    return ran;
}

// Shows the resolved thread count, so a failure with 0 in the list tells how many threads were
// really asked for.
std::string describe(const level::Grid &g, int threads, level::Lanes lanes)
{
    return std::to_string(g.n1) + " x " + std::to_string(g.n2) + " x " + std::to_string(g.n3) +
           ", " + std::to_string(threadsof(threads)) + " threads" +
           (lanes == level::Lanes::Baseline ? ", baseline" : "");
}

// Extents from 1 up, different on every axis, thin axes in every place, rows
// of the lane paths (longer than 8 and 16) and not, row counts below, at and
// off multiples of 4 and 8 (left-over rows visited voxel by voxel), more
// blocks of rows than threads and fewer.
const level::Grid kSolveGrids[] = {
    {1, 1, 1},  {1, 7, 5},   {2, 1, 9},   {3, 2, 1},   {9, 8, 4},   {17, 3, 6},  {17, 9, 5},
    {20, 23, 7}, {33, 64, 3}, {40, 17, 11}, {64, 41, 9}, {100, 2, 13}, {25, 130, 2}, {18, 1, 40}};

// Sweeps that never meet the stop test (non-finite values in the coefficients
// and the field make every mean NaN; without them, changes far above 0.001)
// give relaxsweep's increments after as many sweeps, and that count.
TEST(FlowLevelSolve, SameIncrementsAsRelaxsweepForAnyThreadCount)
{
    std::mt19937 rng(30);
    // trial grows by one with each variant, three to a grid, so trial % 3 equals the variant:
    // variant 0 is compared with the plain path, 1 with the SSE2 one and 2 with the AVX2 one.
    const RelaxPath paths[] = {RelaxPath::Plain, RelaxPath::Sse2, RelaxPath::Avx2};
    int trial = 0;
    for (const level::Grid &g : kSolveGrids)
        for (int variant = 0; variant < 3; ++variant, ++trial) {
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SolverProblem start(n);
            start.randomize(rng, variant == 0 ? 0.02 : 0.0);
            if (variant == 1)
                for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
                    for (float &x : start.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
            if (variant != 2)
                for (auto &d : start.d) d.assign(n, 0.0f);
            start.alpha = variant == 1 ? 1.0 / 3.0 : 0.5;
            start.omega = variant == 2 ? 0.7 : 1.6;
            // 3, 4 and 5 sweeps, so both odd and even numbers of sweeps are scheduled among the
            // threads.
            const int cap = 3 + variant;
            // relaxsweep on any of its paths: they give the same bits.
            SolverProblem expected = start;
            const RelaxPath path = paths[trial % 3];
            relaxsweeppath(path, kPlatformChangeSum, expected.J[0].data(), expected.J[1].data(),
                           expected.J[2].data(), expected.J[3].data(), expected.J[4].data(),
                           expected.J[5].data(), expected.J[6].data(), expected.J[7].data(),
                           expected.J[8].data(), expected.f[0].data(), expected.f[1].data(),
                           expected.f[2].data(), cap, expected.alpha, expected.d[0].data(),
                           expected.d[1].data(), expected.d[2].data(), expected.omega, g.n1, g.n2,
                           g.n3);
            for (int threads : kSolveThreads)
                for (level::Lanes lanes : {level::Lanes::Best, level::Lanes::Baseline}) {
                    // A new copy per run, since the solve overwrites the increments.
                    SolverProblem got = start;
                    EXPECT_EQ(relaxlevel(got, g, cap, threads, lanes), cap) << describe(g, threads, lanes);
                    // Fatal, so the first combination that differs is the one reported, without a
                    // long tail of the same failure on other thread counts.
                    ASSERT_TRUE(sameincrements(got, expected))
                        << describe(g, threads, lanes) << ", variant " << variant << ", against "
                        << (path == RelaxPath::Plain ? "plain" : path == RelaxPath::Sse2 ? "sse2" : "avx2");
                }
        }
}

// Voxels that do not see each other (alpha 0; J11 = J22 = J33 = 1, omega =
// 1/2): m of the 1000 move, du halving its distance to 1 every sweep
// (J14 = -1), so sweep k changes each of them by exactly 2^-k and the mean is
// m 2^-k / 1000 in double, the other voxels staying at 0. The solve stops
// after the first sweep whose mean is below 0.001, the first k with m < 2^k
// (m = 512: sweep 9's mean is 0.001 itself, not below), or at the cap, with
// the plain reference's increments.
TEST(FlowLevelSolve, StopsAfterTheFirstSweepWhoseMeanChangeIsBelowTheThreshold)
{
    struct Case {
        int moving;
        // A double, as the module's parameter is: 2.5 gives 3 sweeps, so a fraction is rounded up,
        // and NaN gives none.
        double cap;
        int64_t sweeps;
        bool nan;  // one J14 NaN: every mean NaN, which never stops the solve
    };
    // With 1000 voxels moving, sweep 9 has a mean of 1000 / 512 / 1000 = 0.00195 and sweep 10 one
    // of 0.00098, so the solve stops after 10. With 511 the mean of sweep 9 is already 0.000998,
    // and with 1 the first sweep's 0.0005 is enough. The caps of 5 and 2.5 cut in before the
    // threshold is met.
    const Case cases[] = {
        {1000, 100, 10, false}, {513, 100, 10, false}, {512, 100, 10, false},
        {511, 100, 9, false},   {1, 100, 1, false},    {1000, 5, 5, false},
        {1000, 2.5, 3, false},  {1000, 0, 0, false},   {1000, std::nan(""), 0, false},
        {1000, 30, 30, true},
    };
    // Two slices, and ten (a sweep then starts behind the one before once
    // that one's total has passed the threshold).
    for (const level::Grid &g : {level::Grid{25, 20, 2}, level::Grid{10, 10, 10}}) {
        for (const Case &c : cases) {
            // Both grids have 1000 voxels, 25 x 20 x 2 and 10 x 10 x 10, which the expected counts
            // depend on: another size would change each mean.
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SCOPED_TRACE(std::to_string(c.moving) + " moving, cap " + std::to_string(c.cap) + ", " +
                         std::to_string(g.n3) + " slices");
            SolverProblem start(n);
            for (int q : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33}) start.J[q].assign(n, 1.0f);
            for (size_t i = 0; i < n; ++i)  // spread over the rows and slices
                if ((i * 7) % n < static_cast<size_t>(c.moving)) start.J[SolverProblem::J14][i] = -1.0f;
            if (c.nan) start.J[SolverProblem::J14][n / 3] = kNaN;
            // Without coupling the order of visiting voxels cannot matter, and with omega at one
            // half an increment goes 0, 0.5, 0.75 and so on, values that binary floats hold
            // exactly over these sweeps.
            start.alpha = 0;
            start.omega = 0.5;
            SolverProblem expected = start;
            // Checks the table against the reference first, so a mistake in an expected count
            // shows up here and is not blamed on the threaded solver.
            ASSERT_EQ(expected.runreferencelevel(c.cap, g.n1, g.n2, g.n3), c.sweeps);
            for (int threads : kSolveThreads) {
                SolverProblem got = start;
                EXPECT_EQ(relaxlevel(got, g, c.cap, threads, level::Lanes::Best), c.sweeps)
                    << threadsof(threads) << " threads";
                EXPECT_TRUE(sameincrements(got, expected)) << threadsof(threads) << " threads";
            }
        }
    }
}

// On voxels that do see each other: right-hand sides scaled so that the
// first sweep's mean, as the plain reference sums it, lies just below 0.001
// for one scale and just above for the next float. The solve stops after one
// sweep or runs on exactly as the reference does, for any thread count.
TEST(FlowLevelSolve, StopsAsThePlainReferenceWhereTheMeanIsWithinRoundingOfTheThreshold)
{
    const level::Grid grids[] = {{21, 9, 2}, {40, 19, 3}, {18, 33, 2}};
    for (unsigned seed = 0; seed < 3; ++seed) {
        const level::Grid g = grids[seed];
        const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
        std::mt19937 rng(31 + seed);
        SolverProblem base(n);
        base.randomize(rng, 0.0);
        for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
            for (float &x : base.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
        // The field and the increments start from zero, so the right-hand sides come from J14, J24
        // and J34 alone. The scaling below depends on this: another source would add a part that
        // does not scale with s.
        for (auto &f : base.f) f.assign(n, 0.0f);
        for (auto &d : base.d) d.assign(n, 0.0f);
        // Multiplies the three right-hand columns and leaves the matrix alone. From a zero start,
        // a factor s scales the increments of the first sweep, and so its mean change, by s up to
        // rounding.
        const auto scaled = [&](float s) {
            SolverProblem q = base;
            for (int c : {SolverProblem::J14, SolverProblem::J24, SolverProblem::J34})
                for (float &x : q.J[c]) x *= s;
            return q;
        };
        // A cap of 2 is enough to tell the two answers apart: one sweep means that the first mean
        // was below the threshold, two that it was not.
        const auto stopsafterone = [&](float s) {
            SolverProblem q = scaled(s);
            return q.runreferencelevel(2, g.n1, g.n2, g.n3) == 1;
        };
        // From zero the first sweep's increments are linear in the right-hand
        // side but for rounding: aim at the scale of a mean of 0.001, then
        // step float by float to where the reference's answer changes.
        SolverProblem one = base;
        // One sum of changes per row along the first axis, hence n2 x n3 of them. Adding them up
        // and dividing by n gives the mean the stop test sees, but for the order of the additions.
        std::vector<double> rows(static_cast<size_t>(g.n2) * g.n3);
        one.runreferencelevel(1, g.n1, g.n2, g.n3, rows.data());
        double total = 0;
        for (double r : rows) total += r;
        // A proportion: if the mean at scale 1 were 0.25, the scale sought would be 0.001 / 0.25 =
        // 0.004. Rounding to float leaves it some steps off the exact change of answer, on a side
        // not known beforehand.
        float lo = static_cast<float>(0.001 / (total / static_cast<double>(n)));
        const bool below = stopsafterone(lo);
        // Below the threshold the scale has to grow, above it to shrink, so the search walks
        // towards twice the value or towards 0. Neither end is meant to be reached.
        const float toward = below ? 2.0f * lo : 0.0f;
        // Moves on while the next float still gives the same answer. When the loop ends, lo is the
        // last scale with the old answer and its neighbour the first with the new one. The limit
        // of 1000 steps turns a wrong starting scale into a failure instead of an endless search.
        for (int step = 0; stopsafterone(std::nextafter(lo, toward)) == below; ++step) {
            ASSERT_LT(step, 1000) << "no change of answer near scale " << lo;
            lo = std::nextafter(lo, toward);
        }
        float hi = std::nextafter(lo, toward);
        // After a walk downwards, lo is the scale that does not stop and hi the one that does.
        // Exchanging them makes lo the stopping one in both cases, which the check on sweeps == 1
        // expects.
        if (!below) std::swap(lo, hi);
        for (float s : {lo, hi}) {
            const SolverProblem start = scaled(s);
            SolverProblem expected = start;
            // With a cap of 4 the scale just above the threshold has room to go on past the first
            // sweep, so running on exactly as the reference does is tested as well as stopping.
            const int64_t sweeps = expected.runreferencelevel(4, g.n1, g.n2, g.n3);
            EXPECT_EQ(sweeps == 1, s == lo);
            for (int threads : kSolveThreads) {
                SolverProblem got = start;
                EXPECT_EQ(relaxlevel(got, g, 4, threads, level::Lanes::Best), sweeps)
                    << describe(g, threads, level::Lanes::Best) << ", scale " << s;
                EXPECT_TRUE(sameincrements(got, expected))
                    << describe(g, threads, level::Lanes::Best) << ", scale " << s;
            }
        }
    }
}

// ---- the kernel on guarded arrays -----------------------------------------

// The kernel's specifications of a call with p, as the entry point makes them.
level::WarpSpec warpspec(const Params &p)
{
    // Carries the map, the matching and the correction, but not mask, bins or scaling. A test that
    // compares a direct kernel call with the module must leave those three at their defaults, or
    // the two would compute different things.
    level::WarpSpec spec;
    spec.f = static_cast<float>(p.scale);
    spec.affine = p.affine;
    std::copy(p.T, p.T + 12, spec.T);
    spec.correct = p.correct;
    spec.local = p.local;
    std::copy(p.window, p.window + 3, spec.window);
    spec.tau = p.shrink;
    return spec;
}

level::TensorSpec tensorspec(const Params &p)
{
    level::TensorSpec tensor;
    tensor.robust = p.robust;
    // The division is done in double and rounded once to single, giving 5 for an epsilon of 0.2.
    // Dividing in single could round differently and break the comparison with the module.
    tensor.inveps = static_cast<float>(1 / p.epsilon);
    tensor.gain = static_cast<float>(p.gain);
    tensor.rho = p.rho;
    return tensor;
}

// The kernel called directly on inputs and outputs that end (or start) at a
// guard page gives the module's bits: no read or write leaves an array.
TEST(FlowLevelKernel, NoAccessOutsideTheArrays)
{
    std::mt19937 rng(20);
    // Small grids, so that a vector of several floats soon reaches the end of a row or of the
    // whole array, and extents of 1 and 2, where a neighbour on one side or both is missing.
    const std::vector<std::vector<int>> grids = {{5, 4, 3}, {1, 7, 6}, {16, 3, 2}, {7, 6, 1},
                                                 {2, 2, 2}, {1, 1, 9}, {33, 2, 5}, {3, 3, 3}};
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart})
            for (int config = 0; config < 4; ++config) {
                const Level l = randomlevel(rng, n[0], n[1], n[2]);
                Params p;
                p.threads = 3;
                // Configuration 0 is a warp with local matching, 1 a tensor with a wider matching
                // window, 2 a tensor through a shifted map without correction, 3 a tensor whose
                // integration is wider than most axes. Each runs once with either build of the
                // loops, the other guard-page side taking the other build.
                p.what = config == 0 ? kWarp : kTensor;
                p.local = config < 2;
                p.window[0] = p.window[1] = p.window[2] = config == 1 ? 5.2 : 2.4;
                p.correct = config != 2;
                p.affine = config == 2;
                if (config == 2) p.T[9] = 0.6;
                p.rho = config == 3 ? 7 : 1;
                SCOPED_TRACE(describe(l, p) + (flush == GuardedArray::AtEnd ? ", at the end"
                                                                           : ", at the start"));
                // The module's answer on ordinary arrays is the reference; what is under test is
                // the direct call below.
                const Result want = run(l, p);
                const size_t size = l.size();
                std::vector<std::unique_ptr<GuardedArray>> in, out;
                for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) {
                    // The array's usable memory borders on a page that cannot be touched, so a
                    // stray access stops the test at the instruction at fault instead of quietly
                    // reading a neighbour's bytes. One flush setting catches overruns, the other
                    // accesses before the start.
                    in.push_back(std::make_unique<GuardedArray>(size, flush));
                    ASSERT_TRUE(in.back()->ok());
                    in.back()->assign(x->data());
                }
                for (int q = 0; q < (p.what == kWarp ? 3 : 9); ++q) {
                    out.push_back(std::make_unique<GuardedArray>(size, flush));
                    ASSERT_TRUE(out.back()->ok());
                }
                const level::WarpSpec spec = warpspec(p);
                const level::Grid g{l.n1, l.n2, l.n3};
                // Every other case on the baseline build of the loops: the
                // module takes the widest, and both give the same bits.
                const level::Lanes lanes = (config + (flush == GuardedArray::AtEnd)) % 2
                                               ? level::Lanes::Baseline
                                               : level::Lanes::Best;
                double res = 0;
                bool done;
                if (p.what == kWarp) {
                    done = level::warplevel(in[0]->data(), in[1]->data(), in[2]->data(),
                                            in[3]->data(), in[4]->data(), g, spec, p.threads,
                                            out[0]->data(), out[1]->data(), out[2]->data(), &res,
                                            lanes);
                } else {
                    const level::TensorSpec tensor = tensorspec(p);
                    float *J[9];
                    for (int q = 0; q < 9; ++q) J[q] = out[q]->data();
                    done = level::tensorlevel(in[0]->data(), in[1]->data(), in[2]->data(),
                                              in[3]->data(), in[4]->data(), g, spec, tensor,
                                              p.threads, J, &res, lanes);
                }
                ASSERT_TRUE(done);
                ASSERT_EQ(want.fields.size(), out.size());
                for (size_t q = 0; q < out.size(); ++q)
                    EXPECT_TRUE(samebits(out[q]->data(), want.fields[q].data(), size)) << "output " << q + 1;
                // The module's warp has no residual among its outputs, so want.res is NaN in that
                // configuration and there is nothing to compare.
                if (p.what != kWarp) {
                    EXPECT_TRUE(sameres(res, want.res));
                }
            }
}

// The solve's fifteen arrays against guard pages: its threads' rows, the
// lane blocks' last tiles (which reach past a block's rows unless nx + W - 1
// is a multiple of W) and the rows left over read and write nothing outside
// them, and give relaxsweep's bits.
TEST(FlowLevelKernel, SolveAccessesNothingOutsideTheArrays)
{
    std::mt19937 rng(22);
    // Row lengths and row counts on and off multiples of 4 and 8, for the lanes and for the rows
    // they leave over, and rows of 1030 voxels, long beside the few rows and slices around them.
    const level::Grid grids[] = {{20, 8, 2},  {23, 16, 2}, {14, 9, 3}, {9, 5, 3},
                                 {3, 4, 5},   {17, 33, 4}, {1030, 9, 2}};
    int trial = 0;
    for (const level::Grid &g : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SolverProblem start(n);
            start.randomize(rng, 0.0);
            start.alpha = 0.4;
            // The reference runs on ordinary memory and takes two sweeps; the guarded solve must
            // end with the same increments after the same number.
            SolverProblem expected = start;
            expected.run(kPlatformChangeSum, 2, g.n1, g.n2, g.n3);
            for (int threads : {1, 3}) {
                // trial is even whenever one thread is used and odd with three, so the
                // single-threaded runs take the widest loops and the three-threaded ones the
                // baseline.
                const level::Lanes lanes = trial++ % 2 ? level::Lanes::Baseline : level::Lanes::Best;
                SCOPED_TRACE(describe(g, threads, lanes) +
                             (flush == GuardedArray::AtEnd ? ", at the end" : ", at the start"));
                std::vector<std::unique_ptr<GuardedArray>> a;
                // The order fixes the indices used in the call below: 0 to 8 are the coefficients,
                // 9 to 11 the field, 12 to 14 the increments, which the solve reads and overwrites
                // in place.
                for (const auto *v : {&start.J[0], &start.J[1], &start.J[2], &start.J[3], &start.J[4],
                                      &start.J[5], &start.J[6], &start.J[7], &start.J[8], &start.f[0],
                                      &start.f[1], &start.f[2], &start.d[0], &start.d[1], &start.d[2]}) {
                    a.push_back(std::make_unique<GuardedArray>(n, flush));
                    ASSERT_TRUE(a.back()->ok());
                    a.back()->assign(v->data());
                }
                const float *J[9];
                for (int q = 0; q < 9; ++q) J[q] = a[q]->data();
                int64_t ran = 0;
                ASSERT_TRUE(level::relaxlevel(J, a[9]->data(), a[10]->data(), a[11]->data(), g, 2,
                                              start.alpha, start.omega, threads, a[12]->data(),
                                              a[13]->data(), a[14]->data(), &ran, lanes));
                EXPECT_EQ(ran, 2);
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(samebits(a[12 + k]->data(), expected.d[k].data(), n)) << "increment " << k;
            }
        }
}

// The other kernel functions the same way: inputs and outputs against guard
// pages, the module's bits.
TEST(FlowLevelKernel, NoAccessOutsideTheArraysInTheOtherWork)
{
    std::mt19937 rng(21);
    const std::vector<std::vector<int>> grids = {{5, 4, 3}, {1, 7, 6}, {16, 3, 2}, {7, 6, 1},
                                                 {2, 2, 2}, {1, 1, 9}, {33, 2, 5}, {8, 9, 7}};
    using Guarded = std::unique_ptr<GuardedArray>;
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            SCOPED_TRACE(::testing::PrintToString(n) +
                         (flush == GuardedArray::AtEnd ? ", at the end" : ", at the start"));
            const Level l = randomlevel(rng, n[0], n[1], n[2]);
            const level::Grid g{l.n1, l.n2, l.n3};
            const size_t size = l.size();
            // At the start on the baseline build of the loops, at the end on
            // the widest (the module's): the same bits.
            const level::Lanes lanes =
                flush == GuardedArray::AtEnd ? level::Lanes::Best : level::Lanes::Baseline;
            // Copies a vector into memory that ends or starts at a guard page. The allocation has
            // exactly the vector's length, so not one element of slack hides a stray access.
            const auto guarded = [&](const std::vector<float> &v) {
                Guarded a = std::make_unique<GuardedArray>(v.size(), flush);
                a->assign(v.data());
                return a;
            };
            const auto empty = [&](size_t count) { return std::make_unique<GuardedArray>(count, flush); };
            // Compares as many values as the module's output holds, so a must be at least that
            // long.
            const auto same = [](const Guarded &a, const std::vector<float> &b) {
                return samebits(a->data(), b.data(), b.size());
            };
            const Guarded B = guarded(l.B), A = guarded(l.A), u = guarded(l.u), v = guarded(l.v),
                          w = guarded(l.w);
            const auto hostshape = [](std::vector<int> d) {
                while (d.size() > 2 && d.back() == 1) d.pop_back();
                return d;
            };
            Params p;
            p.threads = 3;

            // Reduced to about half, expanded to about 1.4 times.
            for (Op what : {kReduce, kExpand}) {
                p.what = what;
                // Halves each extent but keeps at least 1, or enlarges it by a third and one more:
                // 5 becomes 2 or 7, and 1 becomes 1 or 2. Unlike the thread test, this also
                // expands an axis of a single voxel.
                for (int d = 0; d < 3; ++d) p.size[d] = what == kReduce ? std::max(1, n[d] / 2) : n[d] + 1 + n[d] / 3;
                const level::Grid m{int(p.size[0]), int(p.size[1]), int(p.size[2])};
                const size_t to = size_t(m.n1) * m.n2 * m.n3;
                std::vector<Array> in;
                if (what == kReduce) in.push_back(makesingle(l.dims, l.B));
                else for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                const Result want = call(in, p, hostshape({m.n1, m.n2, m.n3}));
                ASSERT_EQ(want.fields.size(), what == kReduce ? 1u : 3u);
                // Three outputs are set up for both operations; reduce fills the first and leaves
                // the others alone.
                Guarded o[3] = {empty(to), empty(to), empty(to)};
                if (what == kReduce) {
                    ASSERT_TRUE(level::reducelevel(B->data(), g, m, p.threads, o[0]->data(), lanes));
                } else {
                    ASSERT_TRUE(level::expandlevel(u->data(), v->data(), w->data(), g, m, p.threads,
                                                   o[0]->data(), o[1]->data(), o[2]->data()));
                }
                for (size_t q = 0; q < want.fields.size(); ++q)
                    EXPECT_TRUE(same(o[q], want.fields[q])) << kOpNames[what] << ", output " << q + 1;
            }

            // A warp's increment: the tensor, then the solver on it.
            p = Params();
            p.threads = 3;
            p.what = kStep;
            p.units[1] = 2;
            {
                const Result want = run(l, p);
                ASSERT_EQ(want.fields.size(), 3u);
                const level::WarpSpec spec = warpspec(p);
                const level::TensorSpec tensor = tensorspec(p);
                std::vector<Guarded> J;
                float *Jp[9];
                // The tensor is written into guarded arrays and then read from them by the solver,
                // so both stages are checked on the same memory.
                for (int q = 0; q < 9; ++q) {
                    J.push_back(empty(size));
                    Jp[q] = J.back()->data();
                }
                double res = 0, extent[4];
                ASSERT_TRUE(level::tensorlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                               g, spec, tensor, p.threads, Jp, &res, lanes));
                level::SolveSpec solve;
                solve.sweeps = p.sweeps;
                solve.alpha = p.alpha;
                solve.omega = p.omega;
                solve.scaled = true;
                // Units of 1, 2 and 1 are rounded to single, as the solver's specification stores
                // them. scaled is set so that they are taken into account.
                for (int d = 0; d < 3; ++d) solve.r[d] = static_cast<float>(p.units[d]);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                ASSERT_TRUE(level::solvelevel(Jp, u->data(), v->data(), w->data(), g, solve, 1,
                                              p.threads, o[0]->data(), o[1]->data(), o[2]->data(),
                                              extent));
                // The fourth value of the extent is the number of sweeps run. At least one is
                // expected, and no more than the 4 allowed by default; the exact number depends on
                // when the changes became small.
                EXPECT_TRUE(extent[3] >= 1 && extent[3] <= p.sweeps) << extent[3] << " sweeps";
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "increment " << q + 1;
                EXPECT_TRUE(sameres(res, want.res));
            }

            // The field returned, through the map; the normalisation; the
            // smoothing; the noise estimate.
            p = Params();
            p.threads = 3;
            p.what = kFinish;
            p.affine = true;
            // Shrinks the first axis to 0.9 and, through index 10, which is T(2, 4), shifts the
            // second by 0.7 voxels, so both the linear part and the translation count.
            p.T[0] = 0.9;
            p.T[10] = 0.7;
            {
                std::vector<Array> in;
                for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                const Result want = call(in, p, l.dims);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                level::finishlevel(u->data(), v->data(), w->data(), g, 1, true, p.T, p.threads,
                                   o[0]->data(), o[1]->data(), o[2]->data());
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "field " << q + 1;
            }
            p.what = kNormalise;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                in.push_back(makesingle(l.dims, l.A));
                const Result want = call(in, p, l.dims);
                Guarded o[2] = {empty(size), empty(size)};
                double scaling[2];
                ASSERT_TRUE(level::normaliselevel(B->data(), A->data(), g, p.threads, o[0]->data(),
                                                  o[1]->data(), scaling));
                for (int q = 0; q < 2; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "normalised " << q + 1;
                // The same scaling of one volume on its own.
                Guarded one = empty(size);
                // normaliselevel found this mean and factor from both volumes. Applying them to
                // the second volume alone must give the second output of 'normalise', which ties
                // the two functions to one formula and one rounding.
                level::scalelevel(A->data(), static_cast<int64_t>(size), scaling[0], scaling[1],
                                  p.threads, one->data());
                EXPECT_TRUE(same(one, want.fields[1])) << "scaled alone";
            }
            p.what = kSmooth;
            p.sigma = 1.7;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                const Result want = call(in, p, l.dims);
                Guarded o = empty(size);
                ASSERT_TRUE(level::smoothlevel(B->data(), g, p.sigma, p.threads, o->data(), lanes));
                EXPECT_TRUE(same(o, want.fields[0])) << "smoothed";
                // Runs on the volume already prepared for the smoothing. The estimate is one
                // output of two values, so the first is found in res and the second in rest[0].
                p.what = kNoise;
                p.floor = 0;
                const Result noise = call(in, p, l.dims);
                double fine[2];
                ASSERT_TRUE(level::noiselevel(B->data(), g, p.floor, p.threads, fine, lanes));
                EXPECT_TRUE(sameres(fine[0], noise.res));
                ASSERT_EQ(noise.rest.size(), 1u);
                EXPECT_TRUE(sameres(fine[1], noise.rest[0]));
            }
            // A rigid step's normal equations.
            p = Params();
            p.threads = 3;
            p.what = kRigid;
            p.affine = true;
            p.T[9] = 0.3;
            for (int d = 0; d < 3; ++d) p.centre[d] = n[d] / 2.0;
            p.spacing[0] = 1.5;
            {
                const Result want = run(l, p);
                // 36 matrix entries and 6 of the vector make 42 doubles; the first is in res,
                // which leaves 41.
                ASSERT_EQ(want.rest.size(), 41u);
                const level::WarpSpec spec = warpspec(p);
                double H[36], b[6];
                ASSERT_TRUE(level::rigidlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                              g, spec, static_cast<float>(1 / p.epsilon), p.spacing,
                                              p.centre, p.threads, H, b, lanes));
                EXPECT_TRUE(sameres(H[0], want.res));
                // H[q] is one place earlier in rest because H[0] went to res. The vector follows
                // the 35 remaining entries, so b[0] is rest[35] and b[5] is rest[40].
                for (int q = 1; q < 36; ++q) EXPECT_TRUE(sameres(H[q], want.rest[q - 1])) << "H " << q + 1;
                for (int q = 0; q < 6; ++q) EXPECT_TRUE(sameres(b[q], want.rest[35 + q])) << "b " << q + 1;
            }
        }
}

// ---- the thread layer -------------------------------------------------------

// Set on the thread that calls parallelfor only.
thread_local bool oncaller = false;

TEST(LevelThreads, EveryItemRunsOnceOnAWorkerBelowTheThreadsUsed)
{
    EXPECT_GE(level::cpucount(), 1);
    // Counts of -1 and 0 must behave like one thread, and 300 goes beyond the 256 workers the
    // expected number below allows.
    for (int threads : {-1, 0, 1, 2, 3, 8, 300})
        for (int items : {0, 1, 2, 7, 64, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(items) + " items");
            // One counter per item, starting at 0. Exactly 1 at the end shows both that no item
            // was left out and that none was handed to two workers.
            std::vector<std::atomic<int>> runs(static_cast<size_t>(items));
            std::atomic<int> highest{-1}, elsewhere{0};
            // The flag is thread-local, so setting it here marks the calling thread and leaves it
            // false on the workers. It is cleared after the call, so that the next round starts
            // from a known state.
            oncaller = true;
            level::parallelfor(threads, items, [&](int item, int worker) {
                runs[static_cast<size_t>(item)].fetch_add(1);
                int seen = highest.load();
                // Raises the maximum without a lock. When another worker changes highest in
                // between, the exchange fails and puts the new value in seen, and the loop tries
                // again only while its own number is still larger.
                while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
                }
                // Counts both kinds of mismatch: worker 0 running elsewhere than on the caller,
                // and the caller running under another number.
                if ((worker == 0) != oncaller) elsewhere.fetch_add(1);
            });
            oncaller = false;
            for (int i = 0; i < items; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
            // Worker 0 is the caller's thread, and only it.
            EXPECT_EQ(elsewhere.load(), 0);
            // With 300 threads and 1000 items 256 workers may be used, with 8 threads and 2 items
            // 2, and with -1 threads 1. Without items the body never runs, highest keeps its -1,
            // and the test asks for less than 0.
            const int used = std::max(1, std::min({threads, items, 256}));
            EXPECT_LT(highest.load(), items ? used : 0);
        }
}

// ---- the inverse of a field and resampling --------------------------------

// A call of a flowlevel operation on held arrays and name/value pairs.
ModuleCall callop(int nlhs, const char *op, std::vector<Array> arrays, Named named)
{
    // Serves the operations that have no Op, such as 'invert', 'resample' and 'describe', and
    // leaves the checks to the caller, so it suits calls that are meant to fail as well. held
    // keeps the inputs alive until the module has returned.
    std::vector<Array> held;
    held.push_back(makechars(op));
    for (Array &a : arrays) held.push_back(std::move(a));
    for (auto &nv : named) {
        held.push_back(makechars(nv.first.c_str()));
        held.push_back(std::move(nv.second));
    }
    ModuleCall call = callmodule(flowlevel(), nlhs, handles(held));
    return call;
}

// A smooth field of up to a few voxels on n, and one volume.
std::vector<std::vector<float>> smoothfield(const std::vector<int> &n)
{
    // Values are appended with the row index fastest, the order makesingle's arrays have. The
    // first component lies between -0.5 and 3.5 voxels and changes by no more than 0.22 from one
    // column to the next; a field this gentle can be inverted by iteration.
    std::vector<std::vector<float>> d(4);
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                d[0].push_back(1.5f + 2.0f * std::sin(0.11f * j + 0.05f * k));
                d[1].push_back(-0.7f + 1.5f * std::cos(0.09f * i - 0.07f * k));
                d[2].push_back(0.4f + std::sin(0.13f * i + 0.08f * j));
                d[3].push_back(std::sin(0.3f * i) + std::cos(0.2f * j - 0.1f * k));
            }
    return d;
}

TEST(FlowLevelThreads, InverseAndResamplingAreTheSameForAnyThreadCount)
{
    const double T[12] = {0.9, 0.2, -0.1, -0.15, 1.1, 0.05, 0.08, -0.1, 0.95, 2.5, -3, 1.25};
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {9, 11, 700}, {190, 180, 1}}) {
        SCOPED_TRACE(std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]));
        const std::vector<std::vector<float>> d = smoothfield(n);
        // Returns five vectors when both calls succeed: the three inverse fields, a pair of
        // numbers about the iteration, and the resampled volume. After an error fewer come back,
        // and the size check outside fails instead of the indexing.
        const auto run = [&](int threads) {
            std::vector<std::vector<float>> out;
            std::vector<Array> arrays;
            for (int q = 0; q < 3; ++q) arrays.push_back(makesingle(n, d[q]));
            Named named;
            named.emplace_back("iterations", doubles({12}));
            named.emplace_back("tolerance", doubles({1e-4}));
            named.emplace_back("threads", doubles({double(threads)}));
            ModuleCall c = callop(4, "invert", std::move(arrays), std::move(named));
            EXPECT_FALSE(c.outcome.raised) << c.outcome.message;
            if (c.outcome.raised) return out;
            for (int q = 0; q < 4; ++q) {
                if (q < 3) {
                    out.push_back(c.outputs[q].values());
                    continue;
                }
                const double *r = static_cast<const double *>(mxGetData(c.outputs[q].get()));
                // The fourth output is double and is narrowed so that it fits the same container.
                // Its first value is the number of iterations, small enough for a float to hold
                // exactly.
                out.push_back({float(r[0]), float(r[1])});
            }
            std::vector<Array> one;
            one.push_back(makesingle(n, d[3]));
            Named rn;
            rn.emplace_back("map", doubles({T, T + 12}, {3, 4}));
            // The target differs from the source in its first two extents: 40 x 30 x 60 is
            // resampled onto 43 x 16 x 60, so mixing up the two grids would show.
            rn.emplace_back("size", doubles({double(n[0] + 3), double(n[1] / 2 + 1), double(n[2])}));
            rn.emplace_back("threads", doubles({double(threads)}));
            ModuleCall r = callop(1, "resample", std::move(one), std::move(rn));
            EXPECT_FALSE(r.outcome.raised) << r.outcome.message;
            if (!r.outcome.raised) out.push_back(r.outputs[0].values());
            return out;
        };
        const std::vector<std::vector<float>> one = run(1);
        ASSERT_EQ(one.size(), 5u);
        // A single iteration would not show whether the iterations agree across threads, so the
        // data must need at least two before the tolerance is met.
        EXPECT_GE(one[3][0], 2);  // more than one iteration ran
        for (int threads : kThreadCounts) {
            const std::vector<std::vector<float>> r = run(threads);
            ASSERT_EQ(r.size(), one.size());
            for (size_t q = 0; q < r.size(); ++q)
                EXPECT_TRUE(samebits(r[q], one[q])) << threads << " threads, output " << q + 1;
        }
    }
}

TEST(FlowLevelErrors, InverseAndResamplingRejectTheirBadCalls)
{
    const auto field = [] {
        std::vector<Array> a;
        for (int q = 0; q < 3; ++q) a.push_back(makesingle({3, 4, 5}, {0.5f}));
        return a;
    };
    // The order of the pairs matters to the case with the tolerance missing, which erases the
    // second pair by position.
    const auto params = [](double iterations, double tolerance) {
        Named n;
        n.emplace_back("iterations", doubles({iterations}));
        n.emplace_back("tolerance", doubles({tolerance}));
        n.emplace_back("threads", doubles({1}));
        return n;
    };
    // The map and the first extent vary, the rest is valid. An empty map is accepted, so the case
    // with a size of 0 is refused for its size and not for its map.
    const auto resample = [](Array map, double rows) {
        Named n;
        n.emplace_back("map", std::move(map));
        n.emplace_back("size", doubles({rows, 2, 2}));
        n.emplace_back("threads", doubles({1}));
        return n;
    };
    struct Case {
        const char *what;
        int nlhs;
        const char *op;
        // Functions, so that each case builds its arrays and pairs when it runs; callop then moves
        // them into its own list.
        std::function<std::vector<Array>()> arrays;
        std::function<Named()> named;
        const char *id;
        const char *message;
    };
    const auto volume = [] {
        std::vector<Array> a;
        a.push_back(makesingle({3, 4, 5}, {1}));
        return a;
    };
    const Case cases[] = {
        {"invert with two arrays", 4, "invert", [&] { auto a = field(); a.pop_back(); return a; },
         [&] { return params(5, 0); }, "flowlevel:nargin", "'invert' takes 3 arrays (u, v, w) before its parameters."},
        {"invert with three outputs", 3, "invert", field, [&] { return params(5, 0); }, "flowlevel:nargout",
         "'invert' gives 4 outputs."},
        {"iterations 0", 4, "invert", field, [&] { return params(0, 0); }, "flowlevel:range",
         "The parameter 'iterations' must be whole and from 1 to 1000."},
        {"iterations 2.5", 4, "invert", field, [&] { return params(2.5, 0); }, "flowlevel:range",
         "The parameter 'iterations' must be whole and from 1 to 1000."},
        {"tolerance below 0", 4, "invert", field, [&] { return params(5, -1e-3); }, "flowlevel:range",
         "The parameter 'tolerance' must be from 0 to 1e6."},
        {"tolerance missing", 4, "invert", field, [&] { Named n = params(5, 0); n.erase(n.begin() + 1); return n; },
         "flowlevel:missing", "'invert' needs the parameter 'tolerance'."},
        {"invert with a map", 4, "invert", field,
         [&] { Named n = params(5, 0); n.emplace_back("map", doubles({}, {0, 0})); return n; },
         "flowlevel:parameter", "'invert' has no parameter 'map'."},
        {"a map of 3x3", 1, "resample", volume, [&] { return resample(doubles(std::vector<double>(9, 1), {3, 3}), 2); },
         "flowlevel:value", "The parameter 'map' must be a 3x4 double array or []."},
        {"a map beyond 1e9", 1, "resample", volume,
         [&] { std::vector<double> m(12, 0); m[9] = 2e9; return resample(doubles(m, {3, 4}), 2); },
         "flowlevel:range", "The parameter 'map' must be from -1e9 to 1e9."},
        {"a size of 0", 1, "resample", volume, [&] { return resample(doubles({}, {0, 0}), 0); },
         "flowlevel:range", "The parameter 'size' must be whole and from 1 to 2^24."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ModuleCall call = callop(c.nlhs, c.op, c.arrays(), c.named());
        EXPECT_TRUE(call.outcome.raised);
        EXPECT_STREQ(mexhostErrorId(), c.id);
        EXPECT_EQ(call.outcome.message, c.message);
        EXPECT_EQ(call.outcome.created, 0) << "arrays made before the error";
    }
}

// The global mapping (bins): the fixed volume mapped onto the warped one by
// the mean of W over each bin of A's values, linear between the bins'
// centres. A moving volume that is any function of the fixed one leaves
// only the rounding of that fit; the residual is what the definition gives,
// and the same bits for any thread count.
TEST(FlowLevel, TheMappingFitsAnyFunctionOfTheFixedVolume)
{
    std::mt19937 rng(5);
    Level l = randomlevel(rng, 13, 11, 9);
    for (size_t x = 0; x < l.size(); ++x) {
        // The cosine is even and turns over within the range of -2 to 2, so no straight line from
        // A to B fits it. A small residual can then come only from a mapping by bins.
        l.B[x] = std::cos(2 * l.A[x]);
        l.u[x] = l.v[x] = l.w[x] = 0;
    }
    Params p;
    p.what = kWarp;
    p.correct = false;
    const Result plain = run(l, p);
    // Over a range of about 4 a bin is about 0.06 wide, narrow enough for straight pieces to
    // follow the cosine, and the 1287 voxels still leave some twenty to a bin.
    p.bins = 64;
    const Result mapped = run(l, p);
    double before = 0, after = 0;
    for (size_t x = 0; x < l.size(); ++x) {
        before += std::fabs(plain.fields[1][x]) / l.size();
        after += std::fabs(mapped.fields[1][x]) / l.size();
    }
    // The first bound shows that the volumes really differ without the mapping, so that the second
    // one means something.
    EXPECT_GT(before, 0.5);
    EXPECT_LT(after, 0.01);

    // The definition, on 8 bins.
    p.bins = 8;
    const Result eight = run(l, p);
    const float lo = *std::min_element(l.A.begin(), l.A.end()),
                hi = *std::max_element(l.A.begin(), l.A.end());
    std::vector<double> sum(8), count(8);
    for (size_t x = 0; x < l.size(); ++x) {
        // The largest value gives exactly 8 and would open a ninth bin; the minimum puts it in the
        // last one, with index 7.
        const int q = std::min(7, int((double(l.A[x]) - lo) * 8 / (double(hi) - lo)));
        sum[q] += eight.fields[0][x];
        count[q] += 1;
    }
    for (size_t x = 0; x < l.size(); x += 7) {
        // The position measured from the first bin's centre, in bins. A value 30 percent of the
        // way up gives 2.4 - 0.5 = 1.9 and is mapped to the mean of bin 1 plus 0.9 of the step to
        // bin 2. Values beyond the outer centres are held at 0 or 7, so they take the outer bin's
        // mean.
        const double t = std::min(7.0, std::max(0.0, (double(l.A[x]) - lo) * 8 / (double(hi) - lo) - 0.5));
        // Kept at 6 so that q + 1 is still a bin. At t = 7 the weight t - q is 1, and the result
        // is the last bin's mean.
        const int q = std::min(6, int(t));
        const double g = sum[q] / count[q] + (t - q) * (sum[q + 1] / count[q + 1] - sum[q] / count[q]);
        EXPECT_NEAR(eight.fields[1][x], eight.fields[0][x] - g, 1e-5) << x;
    }

    l = randomlevel(rng, 40, 30, 60);
    for (Op what : {kTensor, kResidual}) {
        p.what = what;
        p.bins = 16;
        // Lets the mapping by bins meet local matching in one operation and run alone in the
        // other.
        p.local = what == kTensor;
        p.threads = 1;
        const Result one = run(l, p);
        for (int threads : kThreadCounts) {
            p.threads = threads;
            EXPECT_TRUE(sameresult(run(l, p), one)) << kOpNames[what] << ", " << threads << " threads";
        }
    }
}

// ---- channels and the descriptor ------------------------------------------

std::vector<Array> arrayof(Array a)
{
    // Filled by push_back because a braced list would copy its elements, whereas Arrays are handed
    // on by moving.
    std::vector<Array> v;
    v.push_back(std::move(a));
    return v;
}

// Two channels: B and A each hold two volumes, one after the other.
std::vector<Array> channelsof(const Level &a, const Level &b)
{
    // The field is taken from a alone, so for a fair comparison with separate runs b must have the
    // same one; the tests copy it across first. The channel axis is the fourth even when n3 is 1,
    // hence dims with an explicit 1 there, while the field keeps the host's 2-D shape.
    std::vector<Array> in;
    const std::vector<int> dims{a.n1, a.n2, a.n3, 2};
    std::vector<float> B = a.B, A = a.A;
    B.insert(B.end(), b.B.begin(), b.B.end());
    A.insert(A.end(), b.A.begin(), b.A.end());
    in.push_back(makesingle(dims, B));
    in.push_back(makesingle(dims, A));
    for (const std::vector<float> *f : {&a.u, &a.v, &a.w}) in.push_back(makesingle(a.dims, *f));
    return in;
}

// The data term of channels is the sum of theirs: without integration each
// tensor field is the channels' fields added in single, their residual the
// mean of theirs, and the warp of each channel that of the channel alone;
// the rigid step's sums are theirs added; with integration, a channel twice
// gives twice its tensor, to the bit; any thread count gives the same bits.
TEST(FlowLevelChannels, TheDataTermOfChannelsIsTheSumOfTheirs)
{
    std::mt19937 rng(11);
    for (const std::vector<int> &n : {std::vector<int>{9, 8, 7}, {12, 10, 1}}) {
        const Level a = randomlevel(rng, n[0], n[1], n[2]);
        Level b = randomlevel(rng, n[0], n[1], n[2]);
        b.u = a.u;
        b.v = a.v;
        b.w = a.w;
        const std::vector<int> four{a.n1, a.n2, a.n3, 2};
        SCOPED_TRACE(describe(a, Params()));
        Params p;
        // Without integration a voxel's tensor depends on its own products, and the sum of two
        // channels is one addition in single. After smoothing, the order of adding and filtering
        // would show in the last bits.
        p.rho = 0;
        p.local = true;
        const Result ta = run(a, p), tb = run(b, p), two = call(channelsof(a, b), p, a.dims);
        ASSERT_EQ(two.fields.size(), 9u);
        for (int q = 0; q < 9; ++q) {
            std::vector<float> sum(ta.fields[q].size());
            for (size_t x = 0; x < sum.size(); ++x) sum[x] = ta.fields[q][x] + tb.fields[q][x];
            EXPECT_TRUE(samebits(two.fields[q], sum)) << "J field " << q + 1;
        }
        // Both channels use the same field and so have the same points inside. The mean over both
        // is then simply half the sum of their means.
        EXPECT_TRUE(sameres(two.res, (ta.res + tb.res) / 2));

        p.what = kWarp;
        const Result wa = run(a, p), wb = run(b, p), w2 = call(channelsof(a, b), p, four);
        for (int q = 0; q < 3; ++q) {
            // The output for two channels must be the first channel's values followed by the
            // second's, the layout channelsof gives the inputs.
            std::vector<float> both = wa.fields[q];
            both.insert(both.end(), wb.fields[q].begin(), wb.fields[q].end());
            EXPECT_TRUE(samebits(w2.fields[q], both)) << "warp output " << q + 1;
        }

        p.what = kRigid;
        p.local = false;
        const Result ra = run(a, p), rb = run(b, p), r2 = call(channelsof(a, b), p, a.dims);
        // Puts the first matrix entry, which call stores in res, back in front of the rest, so
        // that index i means the same in all three lists of 42.
        const std::vector<double> ha = [&] { std::vector<double> h{ra.res}; h.insert(h.end(), ra.rest.begin(), ra.rest.end()); return h; }();
        const std::vector<double> hb = [&] { std::vector<double> h{rb.res}; h.insert(h.end(), rb.rest.begin(), rb.rest.end()); return h; }();
        std::vector<double> h2{r2.res};
        h2.insert(h2.end(), r2.rest.begin(), r2.rest.end());
        ASSERT_EQ(h2.size(), 42u);
        for (size_t i = 0; i < h2.size(); ++i)
            EXPECT_NEAR(h2[i], ha[i] + hb[i], 1e-9 * (std::fabs(ha[i]) + std::fabs(hb[i]) + 1)) << i;

        p.what = kTensor;
        p.rho = 2;
        // Doubling is exact in binary floating point and carries through the integration
        // unchanged, so here, unlike for two different channels, bits can be compared with rho at
        // 2.
        const Result t1 = run(a, p), twice = call(channelsof(a, a), p, a.dims);
        for (int q = 0; q < 9; ++q) {
            std::vector<float> doubled(t1.fields[q]);
            for (float &x : doubled) x *= 2;
            EXPECT_TRUE(samebits(twice.fields[q], doubled)) << "J field " << q + 1;
        }
        EXPECT_TRUE(sameres(twice.res, t1.res));
        for (Op what : {kTensor, kStep, kRigid}) {
            p.what = what;
            // Set again for each operation, because the loop over thread counts leaves its last
            // value behind.
            p.threads = 1;
            const auto timeless = [&] {
                Result r = call(channelsof(a, b), p, a.dims);
                if (what == kStep) dropseconds(r);
                return r;
            };
            const Result one = timeless();
            for (int threads : kThreadCounts) {
                p.threads = threads;
                EXPECT_TRUE(sameresult(timeless(), one)) << kOpNames[what] << ", " << threads << " threads";
            }
        }
    }
}

// 'scaling' makes in the module the volumes 'normalise' makes: every warp
// operation on B and A as given, with each one's mean and factor, gives the
// bits it gives on the scaled volumes, for one channel and two, with the
// robust weights, the map and local matching, on any thread count.
TEST(FlowLevel, ScalingInTheModuleGivesTheBitsOfTheScaledVolumes)
{
    std::mt19937 rng(23);
    for (const std::vector<int> &n : {std::vector<int>{9, 8, 7}, {12, 10, 1}}) {
        Level raw = randomlevel(rng, n[0], n[1], n[2]);
        // Intensities of a scan: an offset, a range of hundreds.
        for (float &x : raw.B) x = 400 + 150 * x;
        for (float &x : raw.A) x = 380 + 120 * x;
        SCOPED_TRACE(describe(raw, Params()));
        const level::Grid g{raw.n1, raw.n2, raw.n3};
        // Each volume scaled on its own (the two differ, so an exchange shows).
        Level scaled = raw;
        double sb[2], sa[2];
        std::vector<float> spare(raw.size());
        // The function works out one mean and factor from the two volumes it is given. Passing the
        // same volume twice yields that volume's own pair, and spare takes the second copy of the
        // output, which is not needed.
        ASSERT_TRUE(level::normaliselevel(raw.B.data(), raw.B.data(), g, 1, scaled.B.data(), spare.data(), sb));
        ASSERT_TRUE(level::normaliselevel(raw.A.data(), raw.A.data(), g, 1, scaled.A.data(), spare.data(), sa));
        // If the two means were equal, a module that mixed up B's and A's pairs could still pass.
        ASSERT_NE(sb[0], sa[0]);
        {
            // The module's third output of 'normalise' is that mean and factor.
            Params p;
            p.what = kNormalise;
            const Words words = wordsof("normalise", namedof(p));
            std::vector<Array> in;
            for (int q = 0; q < 2; ++q) in.push_back(makesingle(raw.dims, raw.A));
            // Goes round call because the third output is optional and outputsof counts two. A is
            // given twice, as in the kernel call that made sa, so all three outputs can be checked
            // against it.
            ModuleCall c = callmodule(flowlevel(), 3, inputs(words, in));
            ASSERT_FALSE(c.outcome.raised) << c.outcome.message;
            ASSERT_EQ(c.outputs[2].size(), 2u);
            const double *m = static_cast<const double *>(mxGetData(c.outputs[2].get()));
            EXPECT_TRUE(sameres(m[0], sa[0]));
            EXPECT_TRUE(sameres(m[1], sa[1]));
            EXPECT_TRUE(samebits(c.outputs[0].values(), scaled.A));
        }
        const std::vector<double> scaling{sb[0], sb[1], sa[0], sa[1]};
        // The second channel. It uses the same means and factors as the first, since 'scaling'
        // holds one pair per volume and not one per channel.
        Level other = randomlevel(rng, n[0], n[1], n[2]);
        other.u = raw.u;
        other.v = raw.v;
        other.w = raw.w;
        Level otherscaled = other;
        for (size_t x = 0; x < other.size(); ++x) {
            // Done in double and rounded once at the end. The comparison below is by bits, so this
            // line has to keep the module's order of operations.
            otherscaled.B[x] = static_cast<float>((double(other.B[x]) - sb[0]) * sb[1]);
            otherscaled.A[x] = static_cast<float>((double(other.A[x]) - sa[0]) * sa[1]);
        }
        for (Op what : {kWarp, kResidual, kTensor, kStep, kRigid})
            for (int threads : {1, 3}) {
                Params p;
                p.what = what;
                p.threads = threads;
                p.affine = true;
                p.T[9] = 0.4;
                // Local matching is on for all the operations but the rigid step, as in the test
                // of channels above.
                p.local = what != kRigid;
                const auto timeless = [&](const std::vector<Array> &in, const Params &q,
                                          const std::vector<int> &shape) {
                    Result r = call(in, q, shape);
                    if (what == kStep) dropseconds(r);
                    return r;
                };
                Params given = p;
                given.scaling = scaling;
                EXPECT_TRUE(sameresult(timeless(inputsof(raw, given), given, raw.dims),
                                       timeless(inputsof(scaled, p), p, raw.dims)))
                    << kOpNames[what] << ", " << threads << " threads";
                // A warp returns its volumes per channel, hence the fourth extent of 2; the other
                // operations sum over the channels and answer on the plain grid.
                const std::vector<int> shape =
                    what == kWarp ? std::vector<int>{raw.n1, raw.n2, raw.n3, 2} : raw.dims;
                EXPECT_TRUE(sameresult(timeless(channelsof(raw, other), given, shape),
                                       timeless(channelsof(scaled, otherscaled), p, shape)))
                    << kOpNames[what] << " of two channels, " << threads << " threads";
            }
    }
}

// The descriptor of V: at each voxel, for each pair of neighbours at right
// angles, their squared difference (V continued by its border values) less
// the channels' least, over the channels' mean, through e^-x; with a patch
// of scale 0, nothing else. Neither the scale of a contrast nor its sign
// changes it, to the bit; a flat volume gives ones; any thread count the
// same bits; channels reduce one by one.
TEST(FlowLevelDescriptor, SelfSimilarityOfThePairsOfNeighbours)
{
    // A row holds the offsets of two neighbours. Of the 15 pairs among the six face neighbours,
    // the 3 opposite ones are left out and 12 at right angles remain. The order of the rows is the
    // order of the descriptor's channels, so exchanging two rows would fail the comparison.
    const int pairs[12][6] = {
        {1, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1},   {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -1},
        {0, 1, 0, 0, 0, 1},   {0, 1, 0, -1, 0, 0},  {0, 1, 0, 0, 0, -1},  {0, 0, 1, -1, 0, 0},
        {0, 0, 1, 0, -1, 0},  {-1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, 0, -1}, {0, -1, 0, 0, 0, -1},
    };
    const std::vector<int> n{6, 5, 4};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> image(-2, 2);
    std::vector<float> V(120);
    for (float &x : V) x = image(rng);
    const auto describeof = [&](const std::vector<float> &vol, double sigma, double floor, int threads,
                                std::vector<int> dims, std::vector<int> to = {}) {
        std::vector<int> want = to.empty() ? dims : to;
        // Pads a 2-D grid with an extent of 1, since 'size' takes three values. The 12 channels
        // then come fourth, and the result has four dimensions even for one slice.
        want.resize(3, 1);
        Named named;
        named.emplace_back("sigma", doubles({sigma}));
        named.emplace_back("floor", doubles({floor}));
        named.emplace_back("size", doubles({double(want[0]), double(want[1]), double(want[2])}));
        named.emplace_back("threads", doubles({double(threads)}));
        ModuleCall c = callop(1, "describe", arrayof(makesingle(dims, vol)), std::move(named));
        EXPECT_FALSE(c.outcome.raised) << c.outcome.message;
        want.push_back(12);
        EXPECT_EQ(c.outputs[0].dims(), want);
        return c.outcome.raised ? std::vector<float>() : c.outputs[0].values();
    };
    const std::vector<float> D = describeof(V, 0, 0, 1, n);
    ASSERT_EQ(D.size(), 12u * 120);
    // Indices beyond a border are moved back to it, which is how the volume is continued outside.
    const auto at = [&](int i, int j, int k) {
        i = std::min(std::max(i, 0), n[0] - 1);
        j = std::min(std::max(j, 0), n[1] - 1);
        k = std::min(std::max(k, 0), n[2] - 1);
        return V[i + n[0] * (j + n[1] * k)];
    };
    double m = 0;
    std::vector<double> want(12 * 120), var(120);
    for (int x = 0; x < 120; ++x) {
        // Splits the linear index of a 6 x 5 x 4 grid, where a slice has 30 voxels. Voxel 77 is
        // row 5, column 2, slice 2, since 77 = 5 + 6 x (2 + 5 x 2).
        const int i = x % 6, j = x / 6 % 5, k = x / 30;
        double d[12], least = 1e30, sum = 0;
        for (int c = 0; c < 12; ++c) {
            const int *p = pairs[c];
            const double e = double(at(i + p[0], j + p[1], k + p[2])) - at(i + p[3], j + p[4], k + p[5]);
            d[c] = e * e;
            least = std::min(least, d[c]);
        }
        // Stores the difference above the least one and adds it up in the same step. The channel
        // with the least keeps 0, so its descriptor value is 1.
        for (int c = 0; c < 12; ++c) sum += (want[x + 120 * c] = d[c] - least);
        var[x] = sum / 12;
        m += var[x] / 120;
    }
    for (int x = 0; x < 120; ++x)
        for (int c = 0; c < 12; ++c) {
            // A voxel's mean is held between a thousandth and a thousand times the mean over the
            // volume. Without the lower limit, a voxel whose neighbours are all alike would divide
            // 0 by 0.
            const double v = std::min(std::max(var[x], 1e-3 * m), 1e3 * m);
            EXPECT_NEAR(D[x + 120 * c], std::exp(-want[x + 120 * c] / v), 2e-5) << x << ", " << c;
        }

    std::vector<float> flipped(V);
    // A factor of -4 is a power of two with the sign turned. Differences scale exactly, their
    // squares by exactly 16, and the quotient is unchanged, so bits can be compared; a factor of 3
    // would bring in rounding.
    for (float &x : flipped) x *= -4;
    EXPECT_TRUE(samebits(describeof(flipped, 0.7, 0, 1, n), describeof(V, 0.7, 0, 1, n)));
    const std::vector<float> flat = describeof(std::vector<float>(120, 3.5f), 0.7, 0, 1, n);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float x) { return x == 1; }));

    const std::vector<int> big{30, 26, 70};
    const std::vector<float> W = smoothfield(big)[3];
    const std::vector<float> one = describeof(W, 1.5, 0.01, 1, big);
    for (int threads : kThreadCounts)
        EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, threads, big), one)) << threads << " threads";
    // Given as a 2-D array of 1200 voxels. smoothfield itself needs three extents, so the volume
    // is made on 40 x 30 x 1.
    const std::vector<float> plane = describeof(smoothfield({40, 30, 1})[3], 1, 0, 3, {40, 30});
    EXPECT_EQ(plane.size(), 12u * 1200);

    // The channels reduced one by one.
    Named rn;
    // Half of 30 x 26 x 70 along each axis. The descriptor goes in as one 4-D array, and the
    // fourth extent must come back as 12.
    rn.emplace_back("size", doubles({15, 13, 35}));
    rn.emplace_back("threads", doubles({3}));
    ModuleCall r = callop(1, "reduce", arrayof(makesingle({30, 26, 70, 12}, one)), std::move(rn));
    ASSERT_FALSE(r.outcome.raised) << r.outcome.message;
    EXPECT_EQ(r.outputs[0].dims(), (std::vector<int>{15, 13, 35, 12}));
    const std::vector<float> all = r.outputs[0].values();
    // The descriptor asked for on that grid: the same bits, on any threads.
    EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, 1, big, {15, 13, 35}), all));
    EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, 7, big, {15, 13, 35}), all));
    for (int c : {0, 7, 11}) {
        Named cn;
        cn.emplace_back("size", doubles({15, 13, 35}));
        cn.emplace_back("threads", doubles({1}));
        // One channel has 30 x 26 x 70 = 54600 values, and 15 x 13 x 35 = 6825 once reduced, so
        // channel c starts at c times those numbers in the two arrays. The first, the last and one
        // between them are tested.
        const std::vector<float> chan(one.begin() + c * 54600, one.begin() + (c + 1) * 54600);
        ModuleCall rc = callop(1, "reduce", arrayof(makesingle(big, chan)), std::move(cn));
        ASSERT_FALSE(rc.outcome.raised) << rc.outcome.message;
        EXPECT_TRUE(samebits(rc.outputs[0].values(),
                             std::vector<float>(all.begin() + c * 6825, all.begin() + (c + 1) * 6825)))
            << "channel " << c;
    }
}

// 2^31 elements or more in a descriptor (12 channels of 2^28 voxels): 1 GiB
// of address space, never touched.
TEST(FlowLevelErrors, ADescriptorOfTwoToTheThirtyOneElementsIsRejected)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs 1 GiB of lazily committed memory";
#endif
    // A descriptor of 2^31 elements or more (12 channels of 2^28 voxels).
    ModuleCall c = callop(1, "describe", arrayof(makearray(mxSINGLE_CLASS, {16384, 16384})),
                          [] {
                              // The parameters are valid in themselves: 16384 x 16384 is 2^28
                              // voxels, within the limit for a volume. Only with 12 channels does
                              // the result reach 3 x 2^30 elements, above 2^31, so the refusal
                              // must come from the size of the output.
                              Named n;
                              n.emplace_back("sigma", doubles({1}));
                              n.emplace_back("floor", doubles({0}));
                              n.emplace_back("size", doubles({16384, 16384, 1}));
                              n.emplace_back("threads", doubles({1}));
                              return n;
                          }());
    EXPECT_TRUE(c.outcome.raised);
    EXPECT_STREQ(mexhostErrorId(), "flowlevel:size");
    EXPECT_EQ(c.outcome.message, "'describe' gives 12 channels of V: fewer than 2^31 elements in all.");
}

}  // namespace
