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
#include <vector>

#include <gtest/gtest.h>

#include "guardedarray.h"
#include "hostarrays.h"
#include "levelwork.h"
#include "parallel.h"
#include "testutil.h"

namespace {

// The static is filled on the first call and kept, so every test here calls the one module loaded
// then, and a failed load shows up in whichever test runs first.
mexFunctionPtr flowlevel()
{
    static const mexFunctionPtr fn = loadmodule(FLOWLEVEL_MODULE);
    return fn;
}

// ---- inputs --------------------------------------------------------------

// The 41 values of P, as flow3d fills them.
struct Params {
    int what = 3;          // P(1): 1 warp, 2 residual, 3 tensor, 4 reduce, 5 expand,
                           // 6 a warp's increment, 7 the field returned, 8 normalise,
                           // 9 smooth, 10 noise, 11 a rigid step's normal equations
    double scale = 1;      // P(2)
    bool correct = true;   // P(3)
    bool robust = true;    // P(4)
    double inveps = 5;     // P(5)
    double gain = 10;      // P(6)
    double rho = 2;        // P(7)
    bool local = false;    // P(8)
    double window[3] = {3, 3, 3};  // P(9:11)
    double tau = 0.02;     // P(12)
    // Whole numbers from 0 to 1024 are taken; the rejected calls below try -1, 1.5, 1025 and NaN.
    int threads = 1;       // P(13)
    bool affine = false;   // P(14)
    // Column-major means entry (r, c), counted from 1, sits at T[(r - 1) + 3 * (c - 1)]. T(2, 2)
    // is T[4], which is P(19), and T(1, 4), the shift along the rows, is T[9]. Written out row by
    // row, a map would be silently transposed.
    double T[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // P(15:26), 3x4 column-major
    double size[3] = {1, 1, 1};  // P(27:29): the result's grid (reduce, expand)
    // The defaults lie inside what the module accepts: sweeps may not be negative or NaN, alpha
    // must be above 0 and finite, and omega must be above 0 and below 2.
    double sweeps = 4, alpha = 0.3, omega = 1.8;  // P(30:32): the solver's
    // Ratios are taken over the smallest voxel size, so none may be below 1; 0.5 is refused.
    double ratio[3] = {1, 1, 1};  // P(33:35): voxel sizes over the smallest
    double centre[3] = {0, 0, 0}, unit[3] = {1, 1, 1};  // P(36:41): the rigid step's

    // The order here is the only link between the fields and their positions in P. The first list
    // gives P(1) to P(14), then come 12 values of T, 3 of size, 3 for the solver, 3 ratios, 3 of
    // centre and 3 of unit: 14 + 12 + 3 + 3 + 3 + 3 + 3 = 41. A field added or moved shifts all
    // those after it, and with them the positions that the error cases name.
    std::vector<double> values() const
    {
        std::vector<double> p = {double(what), scale,     double(correct), double(robust),
                                 inveps,       gain,      rho,             double(local),
                                 window[0],    window[1], window[2],       tau,
                                 double(threads), double(affine)};
        p.insert(p.end(), T, T + 12);
        p.insert(p.end(), size, size + 3);
        p.insert(p.end(), {sweeps, alpha, omega});
        p.insert(p.end(), ratio, ratio + 3);
        p.insert(p.end(), centre, centre + 3);
        p.insert(p.end(), unit, unit + 3);
        return p;
    }
};

// Outputs of each P(1) (at most, for the single ones).
int outputsof(int what)
{
    // Indexed by P(1) itself, so entry 0 only fills the place below the first valid value. There
    // is no bounds check: a new kind of work needs its entry here before call() can be used on it.
    // P(1) = 3, for example, gives 10, the nine tensor components and the residual.
    constexpr int outputs[12] = {0, 3, 1, 10, 1, 3, 5, 3, 2, 1, 1, 2};
    return outputs[what];
}

// Without dims the values become a column, so 41 of them give a 41 x 1 array. With dims, their
// product must be at least the number of values, because the copy is bounded by the values alone.
Array doubles(const std::vector<double> &values, std::vector<int> dims = {})
{
    if (dims.empty()) dims = {static_cast<int>(values.size()), 1};
    Array a = makearray(mxDOUBLE_CLASS, dims);
    std::copy(values.begin(), values.end(), static_cast<double *>(mxGetData(a.get())));
    return a;
}

// B, A, u, v, w on one grid.
struct Level {
    // A third extent of 1 is left out, so a 4 x 5 x 1 grid has dims {4, 5} while n3 is still 1.
    // The module's outputs are compared with this shape, and the kernel's grid is built from n1,
    // n2 and n3.
    std::vector<int> dims;  // as the host shapes them
    int n1, n2, n3;
    std::vector<float> B, A, u, v, w;
    size_t size() const { return B.size(); }
};

// Images of moderate values and a field that takes the points near every
// border out of the volume; none along an axis of extent 1, off which any
// move takes a point.
Level randomlevel(std::mt19937 &rng, int n1, int n2, int n3, double field = 1.5,
                  bool wide = false)
{
    // The numbers are drawn in a set order: B, A, the decades if asked for, then u, v and w. With
    // a given seed, any change to that order, or an extra draw, changes all the data after it,
    // including the levels that a test draws later from the same generator.
    Level l;
    l.n1 = n1;
    l.n2 = n2;
    l.n3 = n3;
    l.dims = n3 > 1 ? std::vector<int>{n1, n2, n3} : std::vector<int>{n1, n2};
    // The cast makes the whole product size_t, so it cannot overflow int on the way.
    const size_t n = static_cast<size_t>(n1) * n2 * n3;
    std::uniform_real_distribution<float> image(-2, 2), shift(float(-field), float(field));
    for (auto *img : {&l.B, &l.A}) {
        img->resize(n);
        for (float &x : *img) x = image(rng);
    }
    // Values over twelve decades: sums over the volume then depend on their order.
    std::uniform_real_distribution<float> decades(-6, 6);
    // Only B is spread, by factors from 1e-6 to 1e6, while A stays within 2 of zero. B - A then
    // holds large and small terms together, and adding them in another order rounds differently.
    if (wide)
        for (float &x : l.B) x = x * std::pow(10.0f, decades(rng));
    const int extent[3] = {n1, n2, n3};
    std::vector<float> *fields[3] = {&l.u, &l.v, &l.w};
    for (int d = 0; d < 3; ++d) {
        fields[d]->resize(n);
        // An axis of extent 1 draws nothing at all, so grids with thin axes use fewer numbers of
        // the generator than their size suggests.
        for (float &x : *fields[d]) x = extent[d] > 1 ? shift(rng) : 0.0f;
    }
    return l;
}

// This list always holds all five volumes and P last, which fits P(1) = 1, 2, 3, 6 and 11. The
// other kinds take fewer arrays, and their tests build the list themselves.
std::vector<Array> inputsof(const Level &l, const Params &p)
{
    std::vector<Array> in;
    for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
    in.push_back(doubles(p.values()));
    return in;
}

// What one call gave: the single outputs in order, res (the first double
// output; NaN where there is none) and the values of the other double ones.
struct Result {
    // Kept in the order of the outputs, so for the tensor the indices 0 to 8 are J11, J12, J13,
    // J14, J22, J23, J24, J33 and J34.
    std::vector<std::vector<float>> fields;
    double res = std::nan("");
    // Values of several double outputs run on without a mark between them. For P(1) = 11 the 36
    // values of H and 6 of b come out as res = H[0], rest[0] to rest[34] = H[1] to H[35], and
    // rest[35] to rest[40] = b.
    std::vector<double> rest;
};

// The call of p.what on the given inputs; single outputs of the shape given
// (none: the level's).
Result call(const std::vector<Array> &in, const Params &p, std::vector<int> shape)
{
    // The function returns a value, so gtest's fatal assertions cannot be used in it. Checks are
    // EXPECTs, and a call that raised gives back an empty Result; callers that index the fields
    // assert their number first.
    const int nlhs = outputsof(p.what);
    ModuleCall call = callmodule(flowlevel(), nlhs, handles(in));
    Result r;
    EXPECT_FALSE(call.outcome.raised) << call.outcome.message;
    if (call.outcome.raised) return r;
    EXPECT_TRUE(call.inputsUnchanged);
    EXPECT_EQ(call.outcome.created, nlhs);
    // Reads one slot beyond the outputs asked for, so the outputs of a ModuleCall must have room
    // for at least nlhs + 1.
    EXPECT_EQ(call.outputs[nlhs].get(), nullptr) << "a slot past those asked for was filled";
    // This flag spans all outputs and not just one, so only the very first double of the call goes
    // to res, even when it opens a longer array.
    bool first = true;
    for (int q = 0; q < nlhs; ++q) {
        const Array &out = call.outputs[q];
        if (mxGetClassID(out.get()) == mxSINGLE_CLASS) {
            // Only single outputs are held to the shape. The double ones, such as the residual or
            // the normal equations, have sizes of their own, which tests check through the length
            // of rest.
            EXPECT_EQ(out.dims(), shape);
            r.fields.push_back(out.values());
            continue;
        }
        EXPECT_EQ(mxGetClassID(out.get()), mxDOUBLE_CLASS);
        const double *d = static_cast<const double *>(mxGetData(out.get()));
        for (size_t i = 0; i < out.size(); ++i) {
            if (first) r.res = d[i];
            else r.rest.push_back(d[i]);
            first = false;
        }
    }
    // The expected number of single outputs follows from P(1): three for 1, 5, 6 and 7, nine for
    // 3, two for 8, one for 4 and 9, and none for 2, 10 and 11. A new kind of work falls into the
    // last group until it is added here.
    const size_t fields = p.what == 1 || p.what == 5 || p.what == 6 || p.what == 7 ? 3
                          : p.what == 3 ? 9 : p.what == 8 ? 2 : p.what == 4 || p.what == 9 ? 1 : 0;
    EXPECT_EQ(r.fields.size(), fields);
    return r;
}

// Fits only work that takes all five volumes and whose single outputs have the level's shape.
// Reducing or expanding needs call() with the shape of the new grid.
Result run(const Level &l, const Params &p) { return call(inputsof(l, p), p, l.dims); }

::testing::AssertionResult sameres(double a, double b)
{
    // Comparing the bytes makes +0 and -0 differ, which == would let pass. Two NaNs count as equal
    // whatever their bits, which == would refuse.
    if ((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "res " << a << " vs " << b;
}

::testing::AssertionResult sameresult(const Result &a, const Result &b)
{
    // The counts are compared before the loops, because those index b with a's length. An empty
    // Result from a call that raised fails here against a good one.
    if (a.fields.size() != b.fields.size())
        return ::testing::AssertionFailure() << a.fields.size() << " vs " << b.fields.size() << " fields";
    for (size_t q = 0; q < a.fields.size(); ++q) {
        ::testing::AssertionResult same = samebits(a.fields[q], b.fields[q]);
        if (!same) return same << " (output " << q + 1 << ")";
    }
    if (a.rest.size() != b.rest.size())
        return ::testing::AssertionFailure() << a.rest.size() << " vs " << b.rest.size() << " doubles";
    // Doubles are numbered from 1 in the messages with res as the first, so rest[0] is reported as
    // double 2.
    for (size_t i = 0; i < a.rest.size(); ++i) {
        ::testing::AssertionResult same = sameres(a.rest[i], b.rest[i]);
        if (!same) return same << " (double " << i + 2 << ")";
    }
    return sameres(a.res, b.res);
}

// The text goes into failure traces only. It leaves out the thread count, which the thread tests
// add to their own messages, and snprintf cuts anything beyond the buffer.
std::string describe(const Level &l, const Params &p)
{
    char s[200];
    std::snprintf(s, sizeof s,
                  "%d x %d x %d, P(1) = %d, correct %d, robust %d, rho %g, local %d (window %g "
                  "%g %g), affine %d",
                  l.n1, l.n2, l.n3, p.what, p.correct, p.robust, p.rho, p.local, p.window[0],
                  p.window[1], p.window[2], p.affine);
    return s;
}

// ---- rejected calls ------------------------------------------------------

struct ErrorCase {
    const char *what;
    int nlhs;
    // A function and not a list of arrays, so each case's arrays are made when it runs and freed
    // before the next, however long the table is.
    std::function<std::vector<Array>()> inputs;
    const char *id;
    std::string message;
};

// A rejected call must leave no trace: besides the identifier and the exact message, it must have
// created no array, filled no output slot and changed no input. The checks are nonfatal, so one
// bad case does not hide the rest of the table.
void expectrejected(const ErrorCase &c)
{
    SCOPED_TRACE(c.what);
    const std::vector<Array> in = c.inputs();
    ModuleCall call = callmodule(flowlevel(), c.nlhs, handles(in));
    EXPECT_TRUE(call.outcome.raised);
    EXPECT_STREQ(mexhostErrorId(), c.id);
    EXPECT_EQ(call.outcome.message, c.message);
    EXPECT_EQ(call.outcome.created, 0) << "arrays made before the error";
    for (const Array &out : call.outputs) EXPECT_EQ(out.get(), nullptr);
    EXPECT_TRUE(call.inputsUnchanged);
}

// The arrays each P(1) takes before P, from a level's B, A, u, v, w.
std::vector<int> arraysof(int what)
{
    // The numbers index B, A, u, v, w in that order. The default serves the kinds that take all
    // five, 1, 2, 3, 6 and 11, and also any value not listed, so a new kind with fewer arrays
    // needs its own case.
    switch (what) {
    case 4: case 9: case 10: return {0};
    case 5: case 7: return {2, 3, 4};
    case 8: return {0, 1};
    default: return {0, 1, 2, 3, 4};
    }
}

// A valid 3 x 4 x 5 call of P(1) = what (P as given otherwise), then changed.
std::vector<Array> levelargs(const std::function<void(std::vector<Array> &)> &change = {},
                             Params p = Params(), int what = 3)
{
    // The seed is fixed, so each call gives the same 60-voxel level and cases differ only by what
    // they change.
    std::mt19937 rng(1);
    const Level l = randomlevel(rng, 3, 4, 5);
    // The argument wins over the value already in p, so that P(1) and the choice of arrays agree
    // before any change is made.
    p.what = what;
    std::vector<Array> in;
    const std::vector<float> *arrays[5] = {&l.B, &l.A, &l.u, &l.v, &l.w};
    for (int i : arraysof(what)) in.push_back(makesingle(l.dims, *arrays[i]));
    in.push_back(doubles(p.values()));
    // The change comes last and sees the finished list, so it can drop or add arrays or replace P,
    // which is the last entry at this point.
    if (change) change(in);
    return in;
}

// A call of P(1) = what with P changed at the 1-based position to the value.
std::function<std::vector<Array>()> withparam(int position, double value, int what = 3)
{
    // Captured by value, because the returned function runs after withparam itself has returned.
    return [=] {
        Params p;
        p.what = what;
        p.size[0] = 2;
        std::vector<double> values = p.values();
        // The position counts as P(n) does, from 1. withparam(19, -2e9) writes values[18], which
        // is T[4], or T(2, 2).
        values[position - 1] = value;
        // The arrays are chosen by what and not by the changed values. With position 1 the two can
        // therefore disagree on purpose: withparam(1, 12) sends the five volumes of P(1) = 3 with
        // a P that asks for 12.
        return levelargs([&](std::vector<Array> &in) { in.back() = doubles(values); }, p, what);
    };
}

// Cases that break two rules at once pin down the order of the checks. The class and length of P
// come before P(1), P(1) before the number of inputs it takes, and that number before the number
// of outputs. The range of the remaining values of P comes after the output count and the array
// sizes. Moving a check in the module changes which message a caller sees and fails these cases.
TEST(FlowLevelErrors, RejectedCallsRaiseTheirIdentifierAndMessageAndLeaveNothing)
{
    // The position is that of the module's input, counted from 1. For P(1) = 3, positions 1 to 5
    // are the volumes and 6 is P itself, so set(6, ...) swaps out the whole parameter array.
    const auto set = [](int position, std::function<Array()> make, int what = 3) {
        return [=] {
            return levelargs([&](std::vector<Array> &in) { in[position - 1] = make(); }, Params(), what);
        };
    };
    const auto single = [](std::vector<int> d) { return [=] { return makesingle(d, {0.5f}); }; };
    const auto ofclass = [](mxClassID c, std::vector<int> d) { return [=] { return makearray(c, d); }; };
    const double nan = std::nan(""), inf = HUGE_VAL;
    const std::string inputs2 = "At least 2 inputs required.";
    const std::string notP = "The last input (P) must be a double array of 41 values.";
    const std::string badfirst =
        "must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.";
    const std::string range = "P holds a value out of range.";
    const std::string what = "P(1) must be a whole number from 1 to 11.";
    const char *nargin = "flowlevel:nargin", *cls = "flowlevel:class", *size = "flowlevel:size",
               *param = "flowlevel:param", *nargout = "flowlevel:nargout";
    // Removes the first volume, so the list is one short while P stays last, where the module
    // looks for it.
    const auto drop = [](std::vector<Array> &in) { in.erase(in.begin()); };

    const ErrorCase cases[] = {
        {"no inputs", 10, [] { return std::vector<Array>(); }, nargin, inputs2},
        {"P alone", 10, [] { return levelargs([](std::vector<Array> &in) { in.erase(in.begin(), in.end() - 1); }); },
         nargin, inputs2},
        {"P(1) = 3 with 4 arrays", 10, [=] { return levelargs(drop); }, nargin,
         "P(1) = 3 takes 6 inputs."},
        {"P(1) = 1 with 6 arrays", 3,
         [] { return levelargs([](std::vector<Array> &in) { in.insert(in.begin(), makesingle({3, 4, 5}, {1})); }, Params(), 1); },
         nargin, "P(1) = 1 takes 6 inputs."},
        {"P(1) = 4 with two arrays", 1,
         [] { return levelargs([](std::vector<Array> &in) { in.insert(in.begin(), makesingle({3, 4, 5}, {1})); }, Params(), 4); },
         nargin, "P(1) = 4 takes 2 inputs."},
        {"P(1) = 8 with one array", 2, [=] { return levelargs(drop, Params(), 8); }, nargin,
         "P(1) = 8 takes 3 inputs."},
        {"5 inputs and a wrong output count", 2, [=] { return levelargs(drop); }, nargin,
         "P(1) = 3 takes 6 inputs."},

        {"single P", 10, set(6, [] { return makesingle({41, 1}, {3}); }), cls, notP},
        {"int32 P", 10, set(6, ofclass(mxINT32_CLASS, {41, 1})), cls, notP},
        {"P of 35 values", 10, set(6, [] { return doubles(std::vector<double>(35, 3)); }), cls, notP},
        {"P of 42 values", 10, set(6, [] { return doubles(std::vector<double>(42, 3)); }), cls, notP},
        {"empty P", 10, set(6, ofclass(mxDOUBLE_CLASS, {0, 41})), cls, notP},
        {"P wrong and an array too few", 10, [] {
             // Four volumes and 26 values are wrong in two ways, and the message about P is the
             // one expected: the input count depends on P(1), which can be read only from a P of
             // the right form.
             return levelargs([](std::vector<Array> &in) {
                 in.erase(in.begin());
                 in.back() = doubles(std::vector<double>(26, 3));
             });
         }, cls, notP},

        {"P(1) = 0", 10, withparam(1, 0), param, what},
        {"P(1) = 12", 10, withparam(1, 12), param, what},
        {"P(1) = 2.5", 1, withparam(1, 2.5), param, what},
        {"P(1) NaN", 10, withparam(1, nan), param, what},
        {"P(1) NaN and an array too few", 10, [=] {
             // The input count cannot be judged when P(1) names no kind of work, so the message
             // about P(1) is expected although an array is missing too.
             return levelargs([](std::vector<Array> &in) {
                 in.erase(in.begin());
                 std::vector<double> p = Params().values();
                 p[0] = std::nan("");
                 in.back() = doubles(p);
             });
         }, param, what},

        {"P(1) = 1, 2 outputs", 2, withparam(1, 1), nargout, "P(1) = 1 gives 3 outputs."},
        {"P(1) = 1, no output", 0, withparam(1, 1), nargout, "P(1) = 1 gives 3 outputs."},
        {"P(1) = 2, 2 outputs", 2, withparam(1, 2), nargout, "P(1) = 2 gives at most 1 output."},
        {"P(1) = 3, 9 outputs", 9, withparam(1, 3), nargout, "P(1) = 3 gives 10 outputs."},
        {"P(1) = 3, 11 outputs", 11, withparam(1, 3), nargout, "P(1) = 3 gives 10 outputs."},
        {"P(1) = 4, 2 outputs", 2, withparam(1, 4, 4), nargout, "P(1) = 4 gives at most 1 output."},
        {"P(1) = 6, 3 outputs", 3, withparam(1, 6, 6), nargout, "P(1) = 6 gives 5 outputs."},
        {"P(1) = 8, 1 output", 1, withparam(1, 8, 8), nargout, "P(1) = 8 gives 2 outputs."},
        {"P(1) = 10, 2 outputs", 2, withparam(1, 10, 10), nargout, "P(1) = 10 gives at most 1 output."},
        {"P(1) = 11, 1 output", 1, withparam(1, 11, 11), nargout, "P(1) = 11 gives 2 outputs."},
        {"a wrong output count and a value out of range", 3, withparam(7, -1), nargout,
         "P(1) = 3 gives 10 outputs."},

        {"double B", 10, set(1, ofclass(mxDOUBLE_CLASS, {3, 4, 5})), cls,
         "Input 1 (B) must be a single-precision array."},
        {"int32 A", 10, set(2, ofclass(mxINT32_CLASS, {3, 4, 5})), cls,
         "Input 2 (A) must be a single-precision array."},
        {"logical u", 10, set(3, ofclass(mxLOGICAL_CLASS, {3, 4, 5})), cls,
         "Input 3 (u) must be a single-precision array."},
        {"char v", 10, set(4, ofclass(mxCHAR_CLASS, {3, 4, 5})), cls,
         "Input 4 (v) must be a single-precision array."},
        {"cell w", 10, set(5, ofclass(mxCELL_CLASS, {1, 1})), cls,
         "Input 5 (w) must be a single-precision array."},
        {"double u of P(1) = 5", 3, set(1, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), 5), cls,
         "Input 1 (u) must be a single-precision array."},
        {"double V of P(1) = 9", 1, set(1, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), 9), cls,
         "Input 1 (V) must be a single-precision array."},
        {"int16 I1 of P(1) = 8", 2, set(1, ofclass(mxINT16_CLASS, {3, 4, 5}), 8), cls,
         "Input 1 (I1) must be a single or double array."},
        {"double I1 and single I2", 2, set(1, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), 8), cls,
         "Input 2 (I2) must be of the class of input 1."},
        {"single I1 and double I2", 2, set(2, ofclass(mxDOUBLE_CLASS, {3, 4, 5}), 8), cls,
         "Input 2 (I2) must be a single or double array."},

        {"4-D arrays", 10, [] {
             // All five volumes take the same bad shape. They agree with each other, so only the
             // rule on the shape itself is broken and not the one on equal sizes.
             return levelargs([](std::vector<Array> &in) {
                 for (int i = 0; i < 5; ++i) in[i] = makesingle({3, 4, 5, 2}, {1});
             });
         }, size, "Input 1 (B) " + badfirst},
        {"empty arrays", 10, [] {
             return levelargs([](std::vector<Array> &in) {
                 for (int i = 0; i < 5; ++i) in[i] = makearray(mxSINGLE_CLASS, {3, 0, 5});
             });
         }, size, "Input 1 (B) " + badfirst},
        {"an empty V", 1, set(1, ofclass(mxSINGLE_CLASS, {0, 3}), 4), size,
         "Input 1 (V) " + badfirst},
        {"A with an extent swapped", 10, set(2, single({4, 3, 5})), size,
         "Input 2 (A) must be of the size of input 1 (B)."},
        {"u of one slice fewer", 10, set(3, single({3, 4, 4})), size,
         "Input 3 (u) must be of the size of input 1 (B)."},
        {"v as a 2-D array of as many elements", 10, set(4, single({12, 5})), size,
         "Input 4 (v) must be of the size of input 1 (B)."},
        {"w with a fourth dimension", 10, set(5, single({3, 4, 5, 2})), size,
         "Input 5 (w) must be of the size of input 1 (B)."},
        {"w of P(1) = 7 of another size", 3, set(3, single({3, 4}), 7), size,
         "Input 3 (w) must be of the size of input 1 (u)."},
        {"I2 of another size", 2, set(2, single({3, 5, 4}), 8), size,
         "Input 2 (I2) must be of the size of input 1 (I1)."},
        {"w 4-D and a value out of range", 10, [] {
             return levelargs([](std::vector<Array> &in) {
                 in[4] = makesingle({3, 4, 5, 2}, {1});
                 std::vector<double> p = Params().values();
                 // This is P(7), rho, which alone would be out of range. The size message must
                 // still win.
                 p[6] = -1;
                 in[5] = doubles(p);
             });
         }, size, "Input 5 (w) must be of the size of input 1 (B)."},

        {"scale Inf", 10, withparam(2, inf), param, range},
        {"scale NaN", 10, withparam(2, nan), param, range},
        {"correct 2", 10, withparam(3, 2), param, range},
        {"robust -1", 10, withparam(4, -1), param, range},
        {"robust 0.5", 10, withparam(4, 0.5), param, range},
        {"1/epsilon below 0", 10, withparam(5, -1), param, range},
        {"1/epsilon NaN", 10, withparam(5, nan), param, range},
        {"gain Inf", 10, withparam(6, inf), param, range},
        {"gain above 1e30", 10, withparam(6, 2e30), param, range},
        {"rho below 0", 10, withparam(7, -0.5), param, range},
        {"rho above 1e6", 10, withparam(7, 1.5e6), param, range},
        {"rho NaN", 10, withparam(7, nan), param, range},
        {"local 3", 10, withparam(8, 3), param, range},
        {"window 1 below 0", 10, withparam(9, -1), param, range},
        {"window 2 NaN", 10, withparam(10, nan), param, range},
        {"window 3 above 1e6", 10, withparam(11, 2e6), param, range},
        {"tau below 0", 10, withparam(12, -0.01), param, range},
        {"tau Inf", 10, withparam(12, inf), param, range},
        {"threads -1", 10, withparam(13, -1), param, range},
        {"threads 1.5", 10, withparam(13, 1.5), param, range},
        {"threads 1025", 10, withparam(13, 1025), param, range},
        {"threads NaN", 10, withparam(13, nan), param, range},
        {"affine 2", 10, withparam(14, 2), param, range},
        {"affine NaN", 10, withparam(14, nan), param, range},
        {"T(1, 1) NaN", 10, withparam(15, nan), param, range},
        {"T(3, 4) Inf", 10, withparam(26, inf), param, range},
        {"T(2, 2) beyond 1e9", 10, withparam(19, -2e9), param, range},
        {"reduced to 0 rows", 1, withparam(27, 0, 4), param, range},
        {"reduced to 1.5 columns", 1, withparam(28, 1.5, 4), param, range},
        {"expanded beyond 2^24 slices", 3, withparam(29, 16777217, 5), param, range},
        {"expanded to 2^31 voxels", 3, [] {
             return levelargs([](std::vector<Array> &in) {
                 std::vector<double> p = Params().values();
                 p[0] = 5;
                 // Each extent is within its own limit, as 2^24 is the largest allowed, but 2^24 x
                 // 128 x 1 = 2^31 voxels. The case reaches the check on the product, while the one
                 // before it, 16777217 slices, fails on a single extent.
                 p[26] = 16777216;
                 p[27] = 128;
                 in.back() = doubles(p);
             }, Params(), 5);
         }, param, range},
        {"sweeps below 0", 5, withparam(30, -1, 6), param, range},
        {"sweeps NaN", 5, withparam(30, nan, 6), param, range},
        {"alpha 0", 5, withparam(31, 0, 6), param, range},
        {"alpha Inf", 5, withparam(31, inf, 6), param, range},
        {"omega 0", 5, withparam(32, 0, 6), param, range},
        {"omega above 2", 5, withparam(32, 2.5, 6), param, range},
        {"omega 2, where the sweeps never settle", 5, withparam(32, 2, 6), param, range},
        {"a voxel size ratio below 1", 5, withparam(34, 0.5, 6), param, range},
        {"a voxel size ratio NaN", 5, withparam(35, nan, 6), param, range},
        {"a centre NaN", 2, withparam(37, nan, 11), param, range},
        {"a centre beyond 1e9", 2, withparam(36, -2e9, 11), param, range},
        {"a unit 0", 2, withparam(40, 0, 11), param, range},
        {"a unit above 1e9", 2, withparam(41, 2e9, 11), param, range},
    };
    for (const ErrorCase &c : cases) expectrejected(c);
}

// 2^31 single elements: 8 GiB of address space, never touched.
TEST(FlowLevelErrors, ArraysOfTwoToTheThirtyOneElementsAreRejected)
{
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so on Windows the allocation below is not reached.
    GTEST_SKIP() << "needs 8 GiB of lazily committed memory";
#endif
    expectrejected({"2^31-element B", 10,
                    [] {
                        return levelargs([](std::vector<Array> &in) {
                            // 65536 x 32768 is 2^31 exactly, the smallest count refused. The other
                            // four volumes stay 3 x 4 x 5, so the error has to come from input 1
                            // before any sizes are compared or data read.
                            in[0] = makearray(mxSINGLE_CLASS, {65536, 32768});
                        });
                    },
                    "flowlevel:size",
                    "Input 1 (B) must be a non-empty 2-D or 3-D array of fewer than "
                    "2^31 elements."});
}

// ---- results --------------------------------------------------------------

TEST(FlowLevel, OutputsTakeAsShapeAndTheResidualIsADoubleScalar)
{
    std::mt19937 rng(2);
    // The list has an extent of 1 in each position. A 7 x 1 x 1 grid must come back as 7 x 1,
    // whereas 1 x 1 x 5 keeps all three dimensions.
    for (const std::vector<int> &n :
         {std::vector<int>{4, 5, 6}, {4, 5, 1}, {1, 1, 1}, {7, 1, 1}, {1, 6, 1}, {1, 1, 5}}) {
        const Level l = randomlevel(rng, n[0], n[1], n[2]);
        for (int what : {1, 2, 3}) {
            Params p;
            p.what = what;
            SCOPED_TRACE(describe(l, p));
            const Result r = run(l, p);  // checks shapes, classes and counts
            EXPECT_EQ(r.fields.size(), what == 1 ? 3u : what == 3 ? 9u : 0u);
        }
    }
    // The residual with no output asked for still comes back in the first slot.
    const Level l = randomlevel(rng, 4, 5, 6);
    Params p;
    p.what = 2;
    const std::vector<Array> in = inputsof(l, p);
    // Calls the module directly, because call() would ask for the one output that outputsof gives.
    // A host may take a value from the first slot even when no output was requested, so it must be
    // filled, and with the same residual as the call that asks for it.
    ModuleCall call = callmodule(flowlevel(), 0, handles(in));
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    ASSERT_NE(call.outputs[0].get(), nullptr);
    EXPECT_EQ(call.outputs[1].get(), nullptr);
    EXPECT_TRUE(sameres(*static_cast<const double *>(mxGetData(call.outputs[0].get())), run(l, p).res));
}

// The residual at a point inside whose sample is b, in the order of the
// warp's roundings: the sample blended in as A + (b - A), then taken against A.
float warped(float b, float a)
{
    const float w = a + (b - a) * 1.0f;
    return (w - a) * 1.0f;
}

// Known warps: the identity, a shift by one row (as a field and as T), and a
// field that takes every point out.
TEST(FlowLevel, KnownWarpsGiveTheirResiduals)
{
    std::mt19937 rng(3);
    // No axis has extent 1, so every component of the field is random here. The 6 rows are what
    // the modulus further down relies on.
    const Level base = randomlevel(rng, 6, 5, 4);
    const size_t n = base.size();
    Params p;
    p.what = 1;
    for (bool correct : {false, true}) {
        p.correct = correct;
        SCOPED_TRACE(correct ? "with the correction" : "without the correction");

        // No field (and scale 0 whatever the field): W - A is B - A everywhere.
        Level still = base;
        std::fill(still.u.begin(), still.u.end(), 0.0f);
        std::fill(still.v.begin(), still.v.end(), 0.0f);
        std::fill(still.w.begin(), still.w.end(), 0.0f);
        Params zero = p;
        zero.scale = 0;
        // Two ways to the same warp: a zero field at scale 1, and a random field at scale 0. Both
        // must give the same values, so the field may have no effect when the scale is 0.
        for (const Result &r : {run(still, p), run(base, zero)}) {
            ASSERT_EQ(r.fields.size(), 3u);
            for (size_t x = 0; x < n; ++x) {
                const float d = warped(base.B[x], base.A[x]);
                ASSERT_EQ(floatbits(r.fields[1][x]), floatbits(d)) << "It at " << x;
                ASSERT_EQ(floatbits(r.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
                ASSERT_EQ(r.fields[2][x], 1.0f) << "M at " << x;
            }
        }

        // One row down: the last row leaves the volume, W is A and It 0 there.
        Level shifted = still;
        std::fill(shifted.u.begin(), shifted.u.end(), 1.0f);
        Params affine = p;
        affine.affine = true;
        affine.T[9] = 1;  // T(1, 4)
        // The shift is given once by u = 1 at every voxel and once by T(1, 4) = 1 with a zero
        // field. The two must agree bit for bit, including which points count as inside.
        const Result byfield = run(shifted, p), bymap = run(still, affine);
        EXPECT_TRUE(sameresult(byfield, bymap));
        ASSERT_EQ(byfield.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            // Rows run fastest, so with 6 rows the indices 5, 11, 17 and so on are the last row,
            // and B[x + 1] is the sample one row down. In the last row x + 1 would be the next
            // column's first voxel, or at x = 119 past the end of the array, so the choice below
            // must not read it there.
            const bool last = x % 6 == 5;
            const float d = last ? 0.0f : warped(base.B[x + 1], base.A[x]);
            ASSERT_EQ(floatbits(byfield.fields[1][x]), floatbits(d)) << "It at " << x;
            ASSERT_EQ(floatbits(byfield.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
            ASSERT_EQ(byfield.fields[2][x], last ? 0.0f : 1.0f) << "M at " << x;
        }

        // T = [I 0] is the grid itself.
        Params identity = p;
        identity.affine = true;
        EXPECT_TRUE(sameresult(run(base, identity), run(base, p)));

        // Every point out: W is A, It and M are 0, the residual is NaN.
        Params away = p;
        // Drawn shifts of up to 1.5 voxels become up to 1.5 million, far beyond a 6 x 5 x 4
        // volume.
        away.scale = 1e6;
        const Result out = run(base, away);
        ASSERT_EQ(out.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            ASSERT_EQ(floatbits(out.fields[0][x]), floatbits(base.A[x])) << "W at " << x;
            ASSERT_EQ(out.fields[1][x], 0.0f) << "It at " << x;
            // The mask must be +0 to the bit, whereas the check on It also accepts -0.
            ASSERT_EQ(floatbits(out.fields[2][x]), 0u) << "M at " << x;
        }
        away.what = 2;
        // The residual is a mean over the points inside. With none there is nothing to divide by,
        // and the module reports NaN, not 0, which would look like a perfect match.
        EXPECT_TRUE(std::isnan(run(base, away).res));
    }
}

// res is the mean |It| over the points inside, the same from P(1) = 2 and 3.
TEST(FlowLevel, ResidualIsTheMeanAbsoluteResidualInside)
{
    std::mt19937 rng(4);
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {9, 11, 1}, {200, 170, 3}})
        for (bool local : {false, true}) {
            const Level l = randomlevel(rng, n[0], n[1], n[2]);
            Params p;
            p.local = local;
            p.window[0] = p.window[1] = p.window[2] = 6;
            p.what = 1;
            SCOPED_TRACE(describe(l, p));
            const Result warp = run(l, p);
            ASSERT_EQ(warp.fields.size(), 3u);
            double total = 0, inside = 0;
            for (size_t x = 0; x < l.size(); ++x) {
                // Every voxel can go into the sum, as It is 0 at points outside. Those are kept
                // out of the divisor by M, which is 0 there.
                total += std::fabs(double(warp.fields[1][x]));
                inside += warp.fields[2][x];
            }
            p.what = 2;
            const double res = run(l, p).res;
            p.what = 3;
            // The tensor call reports the residual as well, and the two must have the same bits,
            // not merely be close.
            EXPECT_TRUE(sameres(run(l, p).res, res));
            EXPECT_GT(inside, 0);
            // A relative tolerance, because this loop adds the voxels one after another in index
            // order. The module adds by blocks of slices, and the last bits of a double sum depend
            // on the order.
            EXPECT_NEAR(res, total / inside, 1e-12 * res);
        }
}

// With A = B and no field the residual is 0: the tensor's fourth column is 0
// and the robust weight is 1 wherever the point is inside.
TEST(FlowLevel, NoResidualLeavesTheFourthColumnZero)
{
    std::mt19937 rng(5);
    Level l = randomlevel(rng, 12, 10, 8);
    // With both images equal and the field zeroed below, the residual is 0 everywhere. The robust
    // weight then has nothing to reduce, so turning it on or off must give the same bits.
    l.A = l.B;
    std::fill(l.u.begin(), l.u.end(), 0.0f);
    std::fill(l.v.begin(), l.v.end(), 0.0f);
    std::fill(l.w.begin(), l.w.end(), 0.0f);
    Params p;
    const Result robust = run(l, p);
    p.robust = false;
    const Result plain = run(l, p);
    EXPECT_TRUE(sameresult(robust, plain));
    ASSERT_EQ(plain.fields.size(), 9u);
    EXPECT_EQ(plain.res, 0.0);
    for (int q : {3, 6, 8})  // J14, J24, J34
        for (float x : plain.fields[q]) ASSERT_EQ(x, 0.0f);
    // The diagonal must still be positive somewhere. Without this, a tensor of zeros throughout
    // would pass the checks on the fourth column.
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
        // The square of 1e-200 would be 1e-400, below the smallest double, so it becomes 0. A
        // Gaussian weight computed from it would divide 0 by 0 at its centre and spread NaN over
        // the result.
        tiny.rho = 1e-200;
        none.window[0] = none.window[1] = none.window[2] = 0;
        tiny.window[0] = tiny.window[1] = tiny.window[2] = 1e-200;
        const Result want = run(l, none), got = run(l, tiny);
        ASSERT_EQ(got.fields.size(), 9u);
        ASSERT_EQ(want.fields.size(), 9u);
        // Equality by value is enough here and treats +0 and -0 as the same. As NaN equals
        // nothing, a NaN in either result fails too.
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

// 0 and 1024 are the ends of the accepted range. 2, 5 and 7 share the blocks out in different
// ways, and 1024 is more threads than these grids have blocks.
constexpr int kThreadCounts[] = {2, 5, 7, 0, 1024};

// The run with one thread is the reference for all others. P is taken by value, so the thread
// counts written into it do not reach the caller, and the seed gives each test its own levels.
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
        // If the reference run has failed there is nothing to compare with, so the rest is left
        // out. HasFailure covers the whole test so far, so a mismatch on an earlier grid also ends
        // the loop here.
        if (::testing::Test::HasFailure()) return;
        for (int threads : kThreadCounts) {
            p.threads = threads;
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
    p.correct = false;
    p.robust = false;
    p.rho = 1.3;
    p.local = true;
    p.window[0] = 6.1;  // blocks of 2 voxels along the rows
    p.window[1] = 2;    // none along the columns
    p.window[2] = 9.7;  // of 3 along the slices
    p.affine = true;
    // Read down the columns: the first row of the map is 0.98, -0.04, 0.01 with a shift of 0.4.
    // The map is close to the identity, so most of a large volume stays inside, yet points fall
    // between voxels.
    const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
    std::copy(T, T + 12, p.T);
    expectsamebitsforanythreadcount(p, 11);
}

TEST(FlowLevelThreads, WarpWithLocalMatchingIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = 1;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 12.5;  // blocks of 5
    p.tau = 0.3;
    // A negative scale turns the field round, and the shifts shrink from at most 1.5 voxels to at
    // most 1.05.
    p.scale = -0.7;
    expectsamebitsforanythreadcount(p, 12);
}

TEST(FlowLevelThreads, ResidualIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = 2;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 1;  // the fit on the grid itself
    expectsamebitsforanythreadcount(p, 13);
    // Seven and ten blocks of residuals over twelve decades, whose sum in
    // any other order than the blocks' differs in its last bits.
    p.local = false;
    // At about 2^15 voxels a block, 16 x 8 x 1600 = 204800 voxels are 6.25 blocks, so seven, and 1
    // x 3 x 100000 = 300000 are 9.16, so ten. Adding up the blocks as threads finish them would
    // give different last bits from run to run, which the spread values bring out.
    p.correct = false;
    expectsamebitsforanythreadcount(p, 14, {{16, 8, 1600}, {1, 3, 100000}, {40, 30, 60}}, true);
}

TEST(FlowLevelThreads, WideIntegrationIsTheSameForAnyThreadCount)
{
    Params p;
    // 73 taps are the centre and 36 on each side, three times rho. Along the axes of 1 and 3
    // voxels nearly all of them fall outside the volume, so the handling of borders decides the
    // result.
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
    // The result's shape as the host reports it: trailing extents of 1 go, but two always stay.
    // {22, 1, 540} is unchanged and {114, 108, 1} becomes {114, 108}.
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
            // The scaled values plus a tiny term that grows with the index need more digits than a
            // single has. If double volumes were rounded to single at some point, it would happen
            // to data that really loses by it.
            for (size_t i = 0; i < v.size(); ++i) d[i] = double(v[i]) * 1000 + 1e-9 * double(i);
            return a;
        };
        struct Op {
            const char *name;
            Params p;
            // These functions hold references to the level and the helpers of the current grid, so
            // an Op must not outlive this pass of the loop.
            std::function<std::vector<Array>()> arrays;
            std::vector<int> shape;
        };
        std::vector<Op> ops;
        Params p;
        p.what = 4;
        // Integer arithmetic: 40 becomes 24, and 1 becomes 0, which the maximum lifts back to 1
        // because an extent of 0 is refused.
        for (int d = 0; d < 3; ++d) p.size[d] = std::max(1, n[d] * 3 / 5);
        ops.push_back({"reduce", p, [&] { return std::vector<Array>{}; },
                       hostshape({int(p.size[0]), int(p.size[1]), int(p.size[2])})});
        ops.back().arrays = [&] {
            std::vector<Array> in;
            in.push_back(single(l.B));
            return in;
        };
        p.what = 5;
        // 40 grows to 53, while an extent of 1 or 2 stays as it is, so thin axes are passed
        // through without expansion.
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
        p = Params();
        p.what = 6;
        ops.push_back({"increment", p, level5, l.dims});
        // The second ratio stays 1, as the smallest voxel size must have that ratio. Three
        // different values would also show up axes that were exchanged.
        p.ratio[0] = 1.5;
        p.ratio[2] = 2;
        p.local = true;
        p.window[0] = p.window[1] = p.window[2] = 6;
        ops.push_back({"increment, other voxels", p, level5, l.dims});
        p = Params();
        p.what = 7;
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
        p.what = 8;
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
        p.what = 9;
        p.rho = 2.5;
        ops.push_back({"smooth", p, [&] {
                           std::vector<Array> in;
                           in.push_back(single(l.B));
                           return in;
                       },
                       l.dims});
        p.what = 10;
        p.tau = 0.01;
        // Noise takes the same single volume as smoothing, whose entry is still the last one at
        // this point. An Op put in between would hand over other arrays.
        ops.push_back({"noise", p, ops.back().arrays, l.dims});
        p = Params();
        p.what = 11;
        for (int d = 0; d < 3; ++d) {
            // The middle of voxels counted from 1: 20.5 for 40 rows, and 1 for an axis of one
            // voxel.
            p.centre[d] = (n[d] + 1) / 2.0;
            p.unit[d] = d == 2 ? 2 : 1;
        }
        ops.push_back({"rigid step", p, level5, l.dims});
        for (Op &op : ops) {
            SCOPED_TRACE(describe(l, op.p) + ", " + op.name);
            op.p.threads = 1;
            std::vector<Array> in = op.arrays();
            // P goes in last. The loop below replaces only this entry, so every thread count works
            // on the very same volumes.
            in.push_back(doubles(op.p.values()));
            Result one = call(in, op.p, op.shape);
            // A measured time differs between any two runs, so it has to be dropped from the
            // reference and from each result alike. The test for empty covers a call that raised
            // and gave no values.
            if (op.p.what == 6 && !one.rest.empty()) one.rest.pop_back();  // the solver's seconds
            for (int threads : kThreadCounts) {
                op.p.threads = threads;
                in.back() = doubles(op.p.values());
                Result r = call(in, op.p, op.shape);
                if (op.p.what == 6 && !r.rest.empty()) r.rest.pop_back();
                EXPECT_TRUE(sameresult(r, one)) << threads << " threads";
            }
        }
    }
}

// ---- the kernel on guarded arrays -----------------------------------------

// The kernel's specifications of a call with P, as the entry point makes them.
level::WarpSpec warpspec(const Params &p)
{
    // Must stay in step with what the module does with P, as results are compared bit for bit. The
    // scale is narrowed to single here, and passing it on in another precision would change the
    // warped positions.
    level::WarpSpec spec;
    spec.f = static_cast<float>(p.scale);
    spec.affine = p.affine;
    std::copy(p.T, p.T + 12, spec.T);
    spec.correct = p.correct;
    spec.local = p.local;
    std::copy(p.window, p.window + 3, spec.window);
    spec.tau = p.tau;
    return spec;
}

level::TensorSpec tensorspec(const Params &p)
{
    // inveps and gain are narrowed to single, while rho is handed over without a cast.
    level::TensorSpec tensor;
    tensor.robust = p.robust;
    tensor.inveps = static_cast<float>(p.inveps);
    tensor.gain = static_cast<float>(p.gain);
    tensor.rho = p.rho;
    return tensor;
}

// The kernel called directly on inputs and outputs that end (or start) at a
// guard page gives the module's bits: no read or write leaves an array.
TEST(FlowLevelKernel, NoAccessOutsideTheArrays)
{
    std::mt19937 rng(20);
    const std::vector<std::vector<int>> grids = {{5, 4, 3}, {1, 7, 6}, {16, 3, 2}, {7, 6, 1},
                                                 {2, 2, 2}, {1, 1, 9}, {33, 2, 5}, {3, 3, 3}};
    // An array touches a guard page at one end only, so every case runs twice: flush with the end
    // to catch accesses past it, and flush with the start to catch those before it.
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart})
            for (int config = 0; config < 4; ++config) {
                const Level l = randomlevel(rng, n[0], n[1], n[2]);
                Params p;
                p.threads = 3;
                // The four cases are a warp with local matching, the tensor with wider matching
                // windows, the tensor with a map and no correction, and the tensor with rho 7,
                // whose smoothing reaches beyond most of these small axes.
                p.what = config == 0 ? 1 : 3;
                p.local = config < 2;
                p.window[0] = p.window[1] = p.window[2] = config == 1 ? 5.2 : 2.4;
                p.correct = config != 2;
                p.affine = config == 2;
                // A shift by a fraction of a row needs the samples on both sides of each point,
                // which at the last row is where a read could leave the array.
                if (config == 2) p.T[9] = 0.6;
                p.rho = config == 3 ? 7 : 1;
                SCOPED_TRACE(describe(l, p) + (flush == GuardedArray::AtEnd ? ", at the end"
                                                                           : ", at the start"));
                // The reference comes from the module on ordinary host arrays. The test therefore
                // covers two things at once: that no access faults, and that the place of an array
                // in memory does not change the result.
                const Result want = run(l, p);
                const size_t size = l.size();
                std::vector<std::unique_ptr<GuardedArray>> in, out;
                for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) {
                    in.push_back(std::make_unique<GuardedArray>(size, flush));
                    ASSERT_TRUE(in.back()->ok());
                    in.back()->assign(x->data());
                }
                for (int q = 0; q < (p.what == 1 ? 3 : 9); ++q) {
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
                if (p.what == 1) {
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
                // The warp call returns no double, so its expected res is only the NaN a Result
                // starts with, and the kernel's value has nothing to be compared with.
                if (p.what != 1) {
                    EXPECT_TRUE(sameres(res, want.res));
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
            const auto guarded = [&](const std::vector<float> &v) {
                Guarded a = std::make_unique<GuardedArray>(v.size(), flush);
                a->assign(v.data());
                return a;
            };
            const auto empty = [&](size_t count) { return std::make_unique<GuardedArray>(count, flush); };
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
            for (int what : {4, 5}) {
                p.what = what;
                // Halving takes 5 to 2 and keeps 1 at 1. Expanding takes 5 to 7, 16 to 22 and 1 to
                // 2, so here even an axis of one voxel has to grow, unlike in the thread test.
                for (int d = 0; d < 3; ++d) p.size[d] = what == 4 ? std::max(1, n[d] / 2) : n[d] + 1 + n[d] / 3;
                const level::Grid m{int(p.size[0]), int(p.size[1]), int(p.size[2])};
                const size_t to = size_t(m.n1) * m.n2 * m.n3;
                std::vector<Array> in;
                if (what == 4) in.push_back(makesingle(l.dims, l.B));
                else for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                in.push_back(doubles(p.values()));
                const Result want = call(in, p, hostshape({m.n1, m.n2, m.n3}));
                ASSERT_EQ(want.fields.size(), what == 4 ? 1u : 3u);
                // Three outputs are made for both kinds, but reducing fills only the first. The
                // comparison below runs over the expected fields, so the other two are not looked
                // at then.
                Guarded o[3] = {empty(to), empty(to), empty(to)};
                if (what == 4) {
                    ASSERT_TRUE(level::reducelevel(B->data(), g, m, p.threads, o[0]->data(), lanes));
                } else {
                    ASSERT_TRUE(level::expandlevel(u->data(), v->data(), w->data(), g, m, p.threads,
                                                   o[0]->data(), o[1]->data(), o[2]->data()));
                }
                for (size_t q = 0; q < want.fields.size(); ++q)
                    EXPECT_TRUE(same(o[q], want.fields[q])) << "P(1) = " << what << ", output " << q + 1;
            }

            // A warp's increment: the tensor, then the solver on it.
            p = Params();
            // Params() has put every value back to its default, the thread count included, so it
            // is set again after each reset.
            p.threads = 3;
            p.what = 6;
            p.ratio[1] = 2;
            {
                const Result want = run(l, p);
                ASSERT_EQ(want.fields.size(), 3u);
                const level::WarpSpec spec = warpspec(p);
                const level::TensorSpec tensor = tensorspec(p);
                std::vector<Guarded> J;
                float *Jp[9];
                for (int q = 0; q < 9; ++q) {
                    J.push_back(empty(size));
                    Jp[q] = J.back()->data();
                }
                double res = 0, extent[3];
                // The tensor has to be complete before the solver reads it from the same guarded
                // arrays. One module call with P(1) = 6 does both steps, and the residual it
                // returns is the tensor's.
                ASSERT_TRUE(level::tensorlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                               g, spec, tensor, p.threads, Jp, &res, lanes));
                level::SolveSpec solve;
                solve.sweeps = p.sweeps;
                solve.alpha = p.alpha;
                solve.omega = p.omega;
                solve.scaled = true;
                for (int d = 0; d < 3; ++d) solve.r[d] = static_cast<float>(p.ratio[d]);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                ASSERT_TRUE(level::solvelevel(Jp, u->data(), v->data(), w->data(), g, solve, 1,
                                              p.threads, o[0]->data(), o[1]->data(), o[2]->data(),
                                              extent));
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "increment " << q + 1;
                EXPECT_TRUE(sameres(res, want.res));
            }

            // The field returned, through the map; the normalisation; the
            // smoothing; the noise estimate.
            p = Params();
            p.threads = 3;
            p.what = 7;
            p.affine = true;
            // This is T(1, 1), and T[10] is T(2, 4): rows are shrunk by a tenth and columns moved
            // by 0.7. A different change on each axis keeps a mix-up between them from going
            // unnoticed.
            p.T[0] = 0.9;
            p.T[10] = 0.7;
            {
                std::vector<Array> in;
                for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                in.push_back(doubles(p.values()));
                const Result want = call(in, p, l.dims);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                level::finishlevel(u->data(), v->data(), w->data(), g, 1, true, p.T, p.threads,
                                   o[0]->data(), o[1]->data(), o[2]->data());
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "field " << q + 1;
            }
            // P is carried on and not reset: the thread count stays 3 and the map of the case
            // before stays in it, and the kernel call for the normalisation takes neither a map
            // nor a scale.
            p.what = 8;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                in.push_back(makesingle(l.dims, l.A));
                in.push_back(doubles(p.values()));
                const Result want = call(in, p, l.dims);
                Guarded o[2] = {empty(size), empty(size)};
                ASSERT_TRUE(level::normaliselevel(B->data(), A->data(), g, p.threads, o[0]->data(), o[1]->data()));
                for (int q = 0; q < 2; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "normalised " << q + 1;
            }
            p.what = 9;
            p.rho = 1.7;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                in.push_back(doubles(p.values()));
                const Result want = call(in, p, l.dims);
                Guarded o = empty(size);
                ASSERT_TRUE(level::smoothlevel(B->data(), g, p.rho, p.threads, o->data(), lanes));
                EXPECT_TRUE(same(o, want.fields[0])) << "smoothed";
                p.what = 10;
                p.tau = 0;
                // The list still holds the P of the smoothing, so it is replaced by one that asks
                // for the noise estimate. The volume in front of it is reused.
                in.back() = doubles(p.values());
                const Result noise = call(in, p, l.dims);
                double fine[2];
                ASSERT_TRUE(level::noiselevel(B->data(), g, p.tau, p.threads, fine, lanes));
                // The module returns the pair of values as one double output, and call() splits
                // it: the first goes to res and the second to rest[0].
                EXPECT_TRUE(sameres(fine[0], noise.res));
                ASSERT_EQ(noise.rest.size(), 1u);
                EXPECT_TRUE(sameres(fine[1], noise.rest[0]));
            }
            // A rigid step's normal equations.
            p = Params();
            p.threads = 3;
            p.what = 11;
            p.affine = true;
            p.T[9] = 0.3;
            for (int d = 0; d < 3; ++d) p.centre[d] = n[d] / 2.0;
            p.unit[0] = 1.5;
            {
                const Result want = run(l, p);
                // 36 values of H and 6 of b are 42, less the first, which went to res. Asserted
                // because the indices below run up to rest[40].
                ASSERT_EQ(want.rest.size(), 41u);
                const level::WarpSpec spec = warpspec(p);
                double H[36], b[6];
                ASSERT_TRUE(level::rigidlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                              g, spec, static_cast<float>(p.inveps), p.unit,
                                              p.centre, p.threads, H, b, lanes));
                EXPECT_TRUE(sameres(H[0], want.res));
                for (int q = 1; q < 36; ++q) EXPECT_TRUE(sameres(H[q], want.rest[q - 1])) << "H " << q + 1;
                // b starts after the 35 entries of H left in rest, so b[0] is rest[35] and b[5] is
                // rest[40].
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
    // Counts of 0 and below must still do all the work on the caller's thread. 300 lies above the
    // limit of 256, and the item counts fall both below and above the threads.
    for (int threads : {-1, 0, 1, 2, 3, 8, 300})
        for (int items : {0, 1, 2, 7, 64, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(items) + " items");
            std::vector<std::atomic<int>> runs(static_cast<size_t>(items));
            std::atomic<int> highest{-1}, elsewhere{0};
            oncaller = true;
            level::parallelfor(threads, items, [&](int item, int worker) {
                // Counted and not just flagged, so an item run twice is found as well as one left
                // out.
                runs[static_cast<size_t>(item)].fetch_add(1);
                int seen = highest.load();
                // Keeps the maximum without a lock. When another thread changes the value first,
                // compare_exchange_weak fails and loads the new one into seen, and the loop ends
                // as soon as that is no smaller than this worker.
                while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
                }
                // Each thread has its own oncaller, false unless it is the calling thread. The
                // comparison catches both faults: worker 0 on another thread, and a different
                // number on the caller's. Workers only count here, and the test checks the total
                // afterwards.
                if ((worker == 0) != oncaller) elsewhere.fetch_add(1);
            });
            oncaller = false;
            // Reading the counts straight away is right only because parallelfor returns after its
            // last item has finished.
            for (int i = 0; i < items; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
            // Worker 0 is the caller's thread, and only it.
            EXPECT_EQ(elsewhere.load(), 0);
            // The smallest of threads, items and 256, but at least 1: 300 threads with 1000 items
            // use 256, 8 with 2 use 2, and -1 uses 1. Without items nothing runs, so highest keeps
            // its starting -1 and must be below 0.
            const int used = std::max(1, std::min({threads, items, 256}));
            EXPECT_LT(highest.load(), items ? used : 0);
        }
}

}  // namespace
