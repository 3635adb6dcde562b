// flowlevel's entry point (level/flowlevel.cpp) and its table: every
// operation by name, the checks of its arrays and parameters, each refusal
// by its identifier and message with nothing made, and the outputs it gives.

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

#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// ---- rejected calls ------------------------------------------------------

// A call as the host would make it, every input held: the operation's name
// (or anything in its place), the arrays, then names and values.
struct Inputs {
    // held owns the arrays and handles points at them in the same order, so an element of held
    // must not be replaced or removed once handles is filled, and an Inputs must outlive the call
    // it is passed to.
    std::vector<Array> held;
    std::vector<const mxArray *> handles;
};

// One refused call. inputs is a function, so each case builds its arrays when its turn comes, and
// message is a string because some messages are joined from a prefix and a shared ending.
struct ErrorCase {
    const char *what;
    int nlhs;
    std::function<Inputs()> inputs;
    const char *id;
    std::string message;
};

void expectrejected(const ErrorCase &c)
{
    SCOPED_TRACE(c.what);
    // Kept in a local so that the arrays stay alive through the call and the check of the inputs
    // after it.
    const Inputs in = c.inputs();
    ModuleCall call = callmodule(flowlevelmodule(), c.nlhs, in.handles);
    expectrefused(call, c.id, c.message);
    // A refusal must come before any output is handed back, so every slot has to be null still,
    // and the inputs must be as they were passed.
    for (const Array &out : call.outputs) EXPECT_EQ(out.get(), nullptr);
    EXPECT_TRUE(call.inputsUnchanged);
}

// A valid 3 x 4 x 5 call of what as a flat list of inputs (the name first),
// then changed.
Inputs levelargs(Op what = kTensor, const std::function<void(std::vector<Array> &)> &change = {},
                 Params p = Params())
{
    // The seed is fixed, so every case starts from the same level and differs from a valid call by
    // its change alone.
    std::mt19937 rng(1);
    const Level l = randomlevel(rng, 3, 4, 5);
    // what and size[0] are written over whatever the caller's p holds; its other settings are
    // kept.
    p.what = what;
    p.size[0] = 2;
    Inputs in;
    // With the name at index 0, the array the messages call input i sits at held[i - 1]. For
    // tensor that is the name, five arrays at 1 to 5, then a parameter name at 6 with its value at
    // 7, and so on in pairs.
    in.held.push_back(makechars(opname(what)));
    for (Array &a : inputsof(l, p)) in.held.push_back(std::move(a));
    for (auto &nv : namedof(p)) {
        in.held.push_back(makechars(nv.first.c_str()));
        in.held.push_back(std::move(nv.second));
    }
    // The change has to run before the handles are taken: it may replace, erase or add arrays, and
    // a handle taken earlier could point at one already freed or miss one added.
    if (change) change(in.held);
    for (const Array &a : in.held) in.handles.push_back(a.get());
    return in;
}

// The position (0-based, in levelargs' list) of the value of the named
// parameter; -1 when it is not there.
int valueat(const std::vector<Array> &in, const char *name)
{
    // The search begins after the operation's name and steps by one, not two, so it needs no count
    // of the arrays before the parameters; those are not char and are passed over. Stopping one
    // short of the end means that a name found has an element after it, so the index returned can
    // be used.
    for (size_t i = 1; i + 1 < in.size(); ++i)
        if (mxIsChar(in[i].get()) && chars(in[i]) == name) return static_cast<int>(i + 1);
    return -1;
}

// A call of what with the named parameter's value replaced.
std::function<Inputs()> withvalue(const char *name, std::function<Array()> make, Op what = kTensor)
{
    // The outer lambda copies name, make and what because it runs long after withvalue has
    // returned. The inner one may hold references, since levelargs calls it before returning.
    return [=] {
        return levelargs(what, [&](std::vector<Array> &in) {
            const int at = valueat(in, name);
            // The assertion leaves the inner lambda only. A misspelt name therefore fails here,
            // with that name in the message, instead of writing to index -1; the call then goes on
            // unchanged.
            ASSERT_GE(at, 0) << name;
            in[at] = make();
        });
    };
}

std::function<Inputs()> withparam(const char *name, double value, Op what = kTensor)
{
    // The value goes in as a 1 x 1 double, the class scalar parameters are read in, so a refusal
    // concerns the number and not its type.
    return withvalue(name, [=] { return doubles({value}); }, what);
}

TEST(FlowLevelErrors, RejectedCallsRaiseTheirIdentifierAndMessageAndLeaveNothing)
{
    // Input i (1-based, the name being input 1) replaced.
    const auto set = [](int position, std::function<Array()> make, Op what = kTensor) {
        // Position 1 replaces the operation's name itself while the arrays and parameters of what
        // stay behind it. Position 2 is the first array, so set(4, ...) on a tensor call replaces
        // u.
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) { in[position - 1] = make(); });
        };
    };
    const auto change = [](std::function<void(std::vector<Array> &)> f, Op what = kTensor) {
        // For changes that one replacement cannot express: several arrays at once, a shorter list,
        // or two faults in one call.
        return [=] { return levelargs(what, f); };
    };
    const auto single = [](std::vector<int> d) { return [=] { return makesingle(d, {0.5f}); }; };
    const auto ofclass = [](mxClassID c, std::vector<int> d) { return [=] { return makearray(c, d); }; };
    const auto text = [](const char *s) { return [=] { return makechars(s); }; };
    const auto three = [](double a, double b, double c) { return [=] { return doubles({a, b, c}); }; };
    const double nan = std::nan(""), inf = HUGE_VAL;
    // The endings of two messages. Operations that take a single volume, such as smooth, stop at
    // 3-D, while those that carry channels, such as tensor and reduce, also take 4-D. The cases
    // put "Input 2 (V) " or "Input 2 (B) " in front.
    const std::string badfirst =
        "must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.";
    const std::string badchannels =
        "must be a non-empty 2-D, 3-D or 4-D array of fewer than 2^31 elements.";
    const char *nargin = "flowlevel:nargin", *cls = "flowlevel:class", *size = "flowlevel:size",
               *nargout = "flowlevel:nargout", *operation = "flowlevel:operation",
               *parameter = "flowlevel:parameter", *value = "flowlevel:value",
               *range = "flowlevel:range", *missing = "flowlevel:missing";
    // Erasing input 2 moves the later arrays down one place, so tensor is left with four arrays
    // before its first parameter name and normalise with one.
    const auto dropfirstarray = [](std::vector<Array> &in) { in.erase(in.begin() + 1); };
    // The name/value pair of the named parameter taken out.
    const auto drop = [](const char *name, Op what = kTensor) {
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) {
                const int at = valueat(in, name);
                ASSERT_GE(at, 0) << name;
                // The range is half open: at - 1 is the name and at the value, and both go.
                // Removing the value alone would leave an odd list, refused as flowlevel:nargin
                // before any missing parameter was noticed.
                in.erase(in.begin() + at - 1, in.begin() + at + 1);
            });
        };
    };
    // The pair goes at the very end. A valid tensor call has 34 inputs (the name, five arrays and
    // 14 pairs), so the added name is input 35, the number the messages below expect. A parameter
    // added to tensor moves that number by two.
    const auto append = [](std::function<Array()> a, std::function<Array()> b, Op what = kTensor) {
        return [=] {
            return levelargs(what, [&](std::vector<Array> &in) {
                in.push_back(a());
                in.push_back(b());
            });
        };
    };
    const auto one = [](double x) { return [=] { return doubles({x}); }; };
    // Nothing is wrong with these inputs, so the output count given in the case is the one thing
    // left to refuse.
    const auto valid = [](Op what) { return [=] { return levelargs(what); }; };

    // Cases with two faults fix the order of the checks. An unknown operation comes before a wrong
    // output count, and so does a wrong number of arrays; the output count comes before a
    // parameter's range; array sizes come before parameter values; and an unknown name or a value
    // out of range comes before a missing parameter. Reordering the module's checks changes which
    // message these calls get.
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
             // All five arrays get the same extents, so they agree with one another and the number
             // of dimensions is what is refused, at B, the first of them.
             for (int i = 1; i <= 5; ++i) in[i] = makesingle({3, 4, 5, 2, 2}, {1});
         }), size, "Input 2 (B) " + badchannels},
        {"a field of channels", 10, change([](std::vector<Array> &in) {
             // Two channels are allowed in B and A but not in a displacement field, so the first
             // refusal falls on u even though all five sizes are equal.
             for (int i = 1; i <= 5; ++i) in[i] = makesingle({3, 4, 5, 2}, {1});
         }), size, "Input 4 (u) must be of the size of one channel of input 2 (B)."},
        {"A of another count of channels", 10, change([](std::vector<Array> &in) {
             // Both arrays are valid 4-D inputs by themselves; 2 channels against 3 is the fault.
             // A is compared with B before the fields are looked at.
             in[1] = makesingle({3, 4, 5, 2}, {1});
             in[2] = makesingle({3, 4, 5, 3}, {1});
         }), size, "Input 3 (A) must be of the size of input 2 (B)."},
        {"4-D V of smooth", 1, set(2, single({3, 4, 5, 2}), kSmooth), size, "Input 2 (V) " + badfirst},
        {"empty arrays", 10, change([](std::vector<Array> &in) {
             // One extent of 0 makes the whole array empty. The arrays again match, so emptiness
             // is reported and not a difference in size.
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
             // Two faults in one call: w, at index 5 and so input 6, has a fourth dimension, and
             // rho is negative. The array is reported, since sizes are checked before values.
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
             // valueat gives the value's place, so one less is the name's. Renaming sigma makes
             // the call hold an unknown parameter and lack a required one at once, and the unknown
             // one is reported.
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

        {"single scale", 10, withvalue("factor", [] { return makesingle({1, 1}, {1}); }), value,
         "The parameter 'factor' must be a double scalar."},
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

        {"scale Inf", 10, withparam("factor", inf), range, "The parameter 'factor' must be a finite number."},
        {"scale NaN", 10, withparam("factor", nan), range, "The parameter 'factor' must be a finite number."},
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
             // The matrix is stored column by column, so the first value is T(1, 1).
             std::vector<double> T = {nan, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
             return doubles(T, {3, 4});
         }), range, "The parameter 'motion' must be from -1e9 to 1e9."},
        {"T(3, 4) Inf", 10, withvalue("motion", [=] {
             // Row 3 of column 4 is at 2 + 3 * 3 = 11, the last of the twelve values. With the
             // case before, both ends of the map are seen to be checked.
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
             // gain is given as -1 and rho is taken out. The bad value is reported first, so
             // missing parameters are looked for after the given ones have been read and checked.
             return levelargs(kTensor, [](std::vector<Array> &in) {
                 in[valueat(in, "gain")] = doubles({-1});
                 // The place of rho is looked up before the erase, which shifts everything behind
                 // it down by two.
                 const int at = valueat(in, "rho");
                 in.erase(in.begin() + at - 1, in.begin() + at + 1);
             });
         }, range, "The parameter 'gain' must be from 0 to 1e30."},
    };
    // Every case builds its own inputs, so a change made for one cannot reach the next.
    for (const ErrorCase &c : cases) expectrejected(c);
}

// 2^31 single elements: 8 GiB of address space, never touched.
TEST(FlowLevelErrors, ArraysOfTwoToTheThirtyOneElementsAreRejected)
{
#ifdef _WIN32
    // The macro returns from the test, so on Windows the allocation below is compiled but not run.
    GTEST_SKIP() << "needs 8 GiB of lazily committed memory";
#endif
    expectrejected({"2^31-element B", 10,
                    [] {
                        return levelargs(kTensor, [](std::vector<Array> &in) {
                            // 65536 x 32768 is 2^16 * 2^15 = 2^31, one more than the largest count
                            // accepted; at 4 bytes each that makes the 8 GiB. A keeps its small
                            // size, so B's own check has to refuse before the two are compared.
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
    std::mt19937 rng(2);
    // Besides a plain volume these are a single slice, a single voxel and a line along each axis.
    // MATLAB drops trailing extents of 1, so {4, 5, 1} is a 4 x 5 matrix there, and the outputs
    // have to follow the same rule.
    for (const std::vector<int> &n :
         {std::vector<int>{4, 5, 6}, {4, 5, 1}, {1, 1, 1}, {7, 1, 1}, {1, 6, 1}, {1, 1, 5}}) {
        const Level l = randomlevel(rng, n[0], n[1], n[2]);
        for (Op what : {kWarp, kResidual, kTensor}) {
            Params p;
            p.what = what;
            SCOPED_TRACE(describe(l, p));
            const Result r = run(l, p);  // checks shapes, classes and counts
            // tensor gives ten outputs, nine of them fields and the last the residual. warp's
            // three are all fields, and residual's one output is the scalar, so it leaves no
            // field.
            EXPECT_EQ(r.fields.size(), what == kWarp ? 3u : what == kTensor ? 9u : 0u);
        }
    }
    // The residual with no output asked for still comes back in the first slot.
    const Level l = randomlevel(rng, 4, 5, 6);
    Params p;
    p.what = kResidual;
    const std::vector<Array> in = inputsof(l, p);
    // words keeps the name and the parameters alive, and in the arrays; the list built by inputs
    // refers to both, so the two have to stay in scope across the call.
    const Words words = wordsof("residual", namedof(p));
    // An output count of 0 is what MATLAB passes for a call whose result is not assigned. A MEX
    // function may still fill the first slot, which then becomes ans.
    ModuleCall call = callmodule(flowlevelmodule(), 0, inputs(words, in));
    // The test stops here on a refusal, because the lines below read the first output.
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    ASSERT_NE(call.outputs[0].get(), nullptr);
    EXPECT_EQ(call.outputs[1].get(), nullptr);
    // The reference value comes from an ordinary run of the same level and parameters, so asking
    // for no output may not change the number.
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
        p.local = true;
        SCOPED_TRACE(opname(what));
        // The reference: the same level with the parameters in namedof's order and its flags as
        // namedof makes them.
        const Result want = run(l, p);
        Named named = namedof(p);
        // Whole pairs are reversed, so each name stays with its value and only the order in which
        // the module meets them changes.
        std::reverse(named.begin(), named.end());
        for (auto &nv : named)
            if (mxGetClassID(nv.second.get()) == mxLOGICAL_CLASS)
                nv.second = doubles({*static_cast<bool *>(mxGetData(nv.second.get())) ? 1.0 : 0.0});
        const std::vector<Array> arrays = inputsof(l, p);
        const Words words = wordsof(opname(what), std::move(named));
        ModuleCall call = callmodule(flowlevelmodule(), outputsof(what), inputs(words, arrays));
        ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
        // The fields are the first outputs, so output q is field q. For tensor this compares the
        // first nine and leaves out the tenth, the residual.
        for (size_t q = 0; q < want.fields.size(); ++q)
            EXPECT_TRUE(samebits(call.outputs[q].values(), want.fields[q])) << "output " << q + 1;
    }
}

// The stand-in host's char arrays: their 16-bit units, and no units for any
// other class.
TEST(StandInHost, CharArraysGiveTheirUnits)
{
    const Array a = makechars("tensor");
    EXPECT_TRUE(mxIsChar(a.get()));
    // Six letters make one row of six 16-bit units, with no terminating zero counted in the
    // extents.
    EXPECT_EQ(a.dims(), (std::vector<int>{1, 6}));
    EXPECT_EQ(chars(a), "tensor");
    EXPECT_EQ(mxGetChars(a.get()), mxGetData(a.get()));
    // uint16 matters most here: its elements are as wide as a char's, so a host that went by
    // element size and not by class would wrongly return units for it.
    for (mxClassID c : {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxUINT16_CLASS, mxLOGICAL_CLASS, mxCELL_CLASS}) {
        const Array b = makearray(c, {1, 3});
        EXPECT_FALSE(mxIsChar(b.get())) << c;
        EXPECT_EQ(mxGetChars(b.get()), nullptr) << c;
    }
}
// The iterative inverse and the resampling have parameters that levelargs' cases do not cover, so
// their calls are put together here by small helpers and made through callop.
TEST(FlowLevelErrors, InverseAndResamplingRejectTheirBadCalls)
{
    // Three equal volumes for u, v and w, which are inputs 2 to 4.
    const auto field = [] {
        std::vector<Array> a;
        for (int q = 0; q < 3; ++q) a.push_back(makesingle({3, 4, 5}, {0.5f}));
        return a;
    };
    // The order matters to one case below, which erases the second entry, n.begin() + 1, to leave
    // out tolerance.
    const auto params = [](double iterations, double tolerance) {
        Named n;
        n.emplace_back("iterations", doubles({iterations}));
        n.emplace_back("tolerance", doubles({tolerance}));
        n.emplace_back("threads", doubles({1}));
        return n;
    };
    // Only the first extent can be chosen; 2 is valid and 0 is the bad size. The map comes as an
    // array so that cases can give it a wrong shape.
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
    // The map cases tell shape from range: nine values as 3 x 3 are a value error, while a 3 x 4
    // map with 2e9 at index 9, the first entry of the fourth column, is a range error. An empty
    // map is accepted by resample, so the last case is refused for its size of 0 alone. invert
    // refuses even an empty map, because it has no parameter of that name.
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
        expectrefused(callop(c.nlhs, c.op, c.arrays(), c.named()), c.id, c.message);
    }
}
// 2^31 elements or more in a descriptor (12 channels of 2^28 voxels): 1 GiB
// of address space, never touched.
TEST(FlowLevelErrors, ADescriptorOfTwoToTheThirtyOneElementsIsRejected)
{
#ifdef _WIN32
    // As in the test of 2^31-element arrays, this ends the test on Windows before anything is
    // allocated.
    GTEST_SKIP() << "needs 1 GiB of lazily committed memory";
#endif
    // A descriptor of 2^31 elements or more (12 channels of 2^28 voxels).
    ModuleCall c = callop(1, "describe", arrayof(makearray(mxSINGLE_CLASS, {16384, 16384})),
                          [] {
                              // V itself passes the size check: 16384 x 16384 is 2^28 voxels, well
                              // under 2^31. Twelve channels of it are 12 * 2^28 = 3221225472
                              // elements, above 2^31 = 2147483648, so it is the output that has to
                              // be refused, before it is allocated. The lambda is called on the
                              // spot to give the parameter list.
                              Named n;
                              n.emplace_back("sigma", doubles({1}));
                              n.emplace_back("floor", doubles({0}));
                              // The grid asked for is V's own, so the output has twelve times V's
                              // elements.
                              n.emplace_back("size", doubles({16384, 16384, 1}));
                              n.emplace_back("threads", doubles({1}));
                              return n;
                          }());
    EXPECT_TRUE(c.outcome.raised);
    EXPECT_STREQ(mexhostErrorId(), "flowlevel:size");
    EXPECT_EQ(c.outcome.message, "'describe' gives 12 channels of V: fewer than 2^31 elements in all.");
}

// Every operation of the module's table, called as these tests call it (the
// arrays arraysof gives and the parameters namedof gives, which must be those
// it reads): accepted, with the outputs the table says, of their classes and
// shapes.
TEST(FlowLevel, EveryOperationOfTheTableRunsWithTheParametersItReads)
{
    std::mt19937 rng(9);
    const Level l = randomlevel(rng, 6, 5, 4);
    // The loop runs over the table itself, so an operation added there is called here without a
    // change to this test, provided the fixtures can build its arrays and parameters.
    for (int op = 0; op < flowlevel::kOpCount; ++op) {
        const flowlevel::Operation &o = flowlevel::kOperations[op];
        Params p;
        // This relies on Op's values being the table's indices. If the two orders differed, the
        // call would run one operation and be checked against another's row.
        p.what = static_cast<Op>(op);
        // The grid asked for differs from the level's 6 x 5 x 4 along every axis, smaller along
        // the first and third and larger along the second, so an output left on the input's grid
        // or with two axes exchanged has the wrong shape.
        p.size[0] = 4;
        p.size[1] = 7;
        p.size[2] = 3;
        SCOPED_TRACE(o.name);
        // Outputs have the input's extents unless the operation reads size, in which case they
        // have those asked for.
        std::vector<int> shape = l.dims;
        if (o.reads & flowlevel::bit(flowlevel::kSize)) shape = {4, 7, 3};
        // Channels come last, after the grid is settled: a descriptor of 12 channels on the grid
        // asked for is expected as {4, 7, 3, 12}. With one plane no extent is added.
        if (o.planes > 1) shape.push_back(o.planes);
        call(inputsof(l, p), p, shape);  // checks the outputs' count, classes and shapes
    }
}

}  // namespace
