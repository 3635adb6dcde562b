// The built modules, loaded by file name and called as a host calls them.

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostarrays.h"
#include "reference.h"
#include "solverproblem.h"
#include "testutil.h"
#include "variantgrid.h"

namespace {

// The static local loads the module on the first call, and its initialisation is thread-safe, so
// later calls from any thread get the same pointer. A failed load is kept as null and not tried
// again.
mexFunctionPtr flowrelax()
{
    static const mexFunctionPtr fn = loadmodule(FLOWRELAX_MODULE);
    return fn;
}

mexFunctionPtr voxsample()
{
    static const mexFunctionPtr fn = loadmodule(VOXSAMPLE_MODULE);
    return fn;
}

// ---- argument builders --------------------------------------------------

// The 18 inputs of a solve of p on the given grid: arrays of shape `dims`.
std::vector<Array> solverinputs(const SolverProblem &p, const std::vector<int> &dims, double cap,
                                double nx, double ny, double nz)
{
    // The order is the module's argument order: p.J fills inputs 1 to 9, p.f inputs 10 to 12, and
    // the six scalars inputs 13 to 18. Tests that replace one by vector index rely on this, so
    // in[12] is the iteration cap and in[15] to in[17] are nx, ny and nz.
    std::vector<Array> in;
    for (const auto &a : p.J) in.push_back(makesingle(dims, a));
    for (const auto &a : p.f) in.push_back(makesingle(dims, a));
    for (double s : {cap, p.alpha, p.omega, nx, ny, nz}) in.push_back(makescalar(s));
    return in;
}

// A valid 2 x 3 x 4 solve.
std::vector<Array> solverargs(const std::function<void(std::vector<Array> &)> &change = {})
{
    // The fixed seed makes every call build the same 24 voxels, 2 * 3 * 4, so a rejected case
    // differs from a valid call just by what change does to the finished list.
    std::mt19937 rng(1);
    SolverProblem p(24);
    p.randomize(rng, 0.0);
    std::vector<Array> in = solverinputs(p, {2, 3, 4}, 5, 2, 3, 4);
    if (change) change(in);
    return in;
}

// A valid sampling of a 4 x 5 x 6 volume at 3 x 2 points.
std::vector<Array> samplerargs(const std::function<void(std::vector<Array> &)> &change = {})
{
    std::vector<Array> in;
    in.push_back(makesingle({4, 5, 6}, {1, 2, 3}));
    // X, Y and Z each hold six elements, the three values repeated twice.
    for (int k = 0; k < 3; ++k) in.push_back(makesingle({3, 2}, {1.5f, 2, 3.25f}));
    if (change) change(in);
    return in;
}

// The kernel's reference for a whole sampler call: X's first two extents and
// the rest of its elements as slices.
std::vector<float> expectedsamples(const Array &V, const Array &X, const Array &Y, const Array &Z)
{
    const std::vector<int> vd = V.dims(), xd = X.dims();
    std::vector<float> out(X.size(), -1.0f);
    // Must come before the division below: an X of shape 0 x 3 has no elements, and its first two
    // extents multiply to zero.
    if (out.empty()) return out;
    // Extents past the second are folded together: an X of 2 x 2 x 2 x 3 has 24 elements, so it
    // counts as 24 / 4 = 6 slices of 2 x 2.
    const int slices = static_cast<int>(X.size() / (static_cast<size_t>(xd[0]) * xd[1]));
    refsamplevolume(V.floats(), vd[0], vd[1], vd[2], X.floats(), Y.floats(), Z.floats(),
                    out.data(), xd[0], xd[1], slices);
    return out;
}

// ---- rejected calls -----------------------------------------------------

struct ErrorCase {
    const char *what;
    bool solver;  // flowrelax, else voxsample
    int nlhs;
    // A maker rather than ready arrays, so that each case's inputs exist just while that case
    // runs.
    std::function<std::vector<Array>()> inputs;
    std::string message;
};

// Runs one case and requires the exact message, no array created, no output slot filled and inputs
// that are byte for byte as before. The slots checked include the extra one callmodule offers
// beyond those asked for.
void expectrejected(const ErrorCase &c)
{
    SCOPED_TRACE(c.what);
    // The handles passed on do not own anything, so this vector has to outlive the call and the
    // snapshot taken after it.
    const std::vector<Array> in = c.inputs();
    ModuleCall call = callmodule(c.solver ? flowrelax() : voxsample(), c.nlhs, handles(in));
    EXPECT_TRUE(call.outcome.raised);
    EXPECT_EQ(call.outcome.message, c.message);
    EXPECT_EQ(call.outcome.created, 0) << "arrays made before the error";
    for (const Array &out : call.outputs) EXPECT_EQ(out.get(), nullptr);
    EXPECT_TRUE(call.inputsUnchanged);
}

// Positions count from 1, as in the error messages, so setinput(10, ...) replaces in[9]. The maker
// is captured by value and runs when solverargs or samplerargs applies the change.
const auto setinput = [](int position, std::function<Array()> make) {
    return [=](std::vector<Array> &in) { in[position - 1] = make(); };
};

TEST(ModuleErrors, RejectedCallsRaiseTheirMessageAndLeaveNothing)
{
    const auto dropLast = [](std::vector<Array> &in) { in.pop_back(); };
    const auto addOne = [](std::vector<Array> &in) { in.push_back(makescalar(1)); };
    // The inner lambda copies the shape, since it is called long after this parameter has gone.
    const auto single = [](std::vector<int> d) { return [=] { return makesingle(d, {1}); }; };
    const auto ofclass = [](mxClassID c, std::vector<int> d) {
        return [=] { return makearray(c, d); };
    };
    const std::string counts18 = "18 inputs required.", outs3 = "3 outputs required.";
    const std::string counts4 = "Trilinear requires four input arguments.";
    const std::string outs1 = "One output argument required";
    const std::string notSingle = "Arguments must be of type single.";
    const std::string not3d = "Input must be 3 dimensional";

    // Several cases break two rules at once and so fix the order of the checks. With 17 inputs and
    // 1 output the input count is reported, and a double 2-D V is reported for its class, not its
    // shape. In "outputs too small", input 1 has 2 * 3 * 2 * 2 = 24 elements, enough for the grid,
    // but its first three extents hold just 12. "Z too small" asks for 0 outputs, which the
    // sampler accepts.
    const ErrorCase cases[] = {
        {"17 inputs", true, 3, [&] { return solverargs(dropLast); }, counts18},
        {"19 inputs", true, 3, [&] { return solverargs(addOne); }, counts18},
        {"17 inputs, 1 output", true, 1, [&] { return solverargs(dropLast); }, counts18},
        {"no inputs, no outputs", true, 0, [] { return std::vector<Array>(); }, counts18},
        {"0 outputs", true, 0, [] { return solverargs(); }, outs3},
        {"1 output", true, 1, [] { return solverargs(); }, outs3},
        {"2 outputs", true, 2, [] { return solverargs(); }, outs3},
        {"4 outputs", true, 4, [] { return solverargs(); }, outs3},
        {"double J11", true, 3,
         [&] { return solverargs(setinput(1, ofclass(mxDOUBLE_CLASS, {2, 3, 4}))); },
         "Input 1 (J11) must be a single-precision array."},
        {"int32 J22", true, 3,
         [&] { return solverargs(setinput(5, ofclass(mxINT32_CLASS, {2, 3, 4}))); },
         "Input 5 (J22) must be a single-precision array."},
        {"logical w", true, 3,
         [&] { return solverargs(setinput(12, ofclass(mxLOGICAL_CLASS, {2, 3, 4}))); },
         "Input 12 (w) must be a single-precision array."},
        {"char maxIterations", true, 3,
         [&] { return solverargs(setinput(13, ofclass(mxCHAR_CLASS, {1, 1}))); },
         "Input 13 (maxIterations) must be a non-empty numeric array."},
        {"empty alpha", true, 3,
         [&] { return solverargs(setinput(14, ofclass(mxDOUBLE_CLASS, {0, 0}))); },
         "Input 14 (alpha) must be a non-empty numeric array."},
        {"cell omega", true, 3,
         [&] { return solverargs(setinput(15, ofclass(mxCELL_CLASS, {1, 1}))); },
         "Input 15 (omega) must be a non-empty numeric array."},
        {"logical nz", true, 3,
         [&] { return solverargs(setinput(18, ofclass(mxLOGICAL_CLASS, {1, 1}))); },
         "Input 18 (nz) must be a non-empty numeric array."},
        {"u too small", true, 3, [&] { return solverargs(setinput(10, single({2, 3, 3}))); },
         "Input 10 (u) must hold at least nx*ny*nz elements."},
        {"J34 too small", true, 3, [&] { return solverargs(setinput(9, single({23, 1}))); },
         "Input 9 (J34) must hold at least nx*ny*nz elements."},
        {"outputs too small", true, 3,
         [&] { return solverargs(setinput(1, single({2, 3, 2, 2}))); },
         "The first three extents of input 1 (J11), which shape the outputs, must hold at "
         "least nx*ny*nz elements."},
        {"2^31 voxels", true, 3,
         [&] {
             return solverargs([](std::vector<Array> &in) {
                 // 65536 * 32768 * 1 is exactly 2^31, the smallest count refused. The arrays still
                 // hold 24 elements, far too few for this grid, so the expected message also shows
                 // that the grid limit is reported ahead of the array sizes.
                 in[15] = makescalar(65536);
                 in[16] = makescalar(32768);
                 in[17] = makescalar(1);
             });
         },
         "The grid nx*ny*nz must have fewer than 2^31 voxels."},

        {"3 inputs", false, 1, [&] { return samplerargs(dropLast); }, counts4},
        {"5 inputs", false, 1, [&] { return samplerargs(addOne); }, counts4},
        {"3 inputs, 2 outputs", false, 2, [&] { return samplerargs(dropLast); }, counts4},
        {"2 outputs", false, 2, [] { return samplerargs(); }, outs1},
        {"double V", false, 1,
         [&] { return samplerargs(setinput(1, ofclass(mxDOUBLE_CLASS, {4, 5, 6}))); }, notSingle},
        {"int16 X", false, 1,
         [&] { return samplerargs(setinput(2, ofclass(mxINT16_CLASS, {3, 2}))); }, notSingle},
        {"logical Y", false, 1,
         [&] { return samplerargs(setinput(3, ofclass(mxLOGICAL_CLASS, {3, 2}))); }, notSingle},
        {"char Z", false, 1,
         [&] { return samplerargs(setinput(4, ofclass(mxCHAR_CLASS, {3, 2}))); }, notSingle},
        {"double 2-D V", false, 1,
         [&] { return samplerargs(setinput(1, ofclass(mxDOUBLE_CLASS, {4, 5}))); }, notSingle},
        {"2-D V", false, 1, [&] { return samplerargs(setinput(1, single({4, 5}))); }, not3d},
        {"V of one slice", false, 1, [&] { return samplerargs(setinput(1, single({4, 5, 1}))); },
         not3d},
        {"Y too small", false, 1, [&] { return samplerargs(setinput(3, single({5, 1}))); },
         "Input 3 (Y) must have at least as many elements as X."},
        {"Z too small", false, 0, [&] { return samplerargs(setinput(4, single({1, 1}))); },
         "Input 4 (Z) must have at least as many elements as X."},
    };
    for (const ErrorCase &c : cases) expectrejected(c);
}

// 2^31 single elements: 8 GiB of address space, never touched.
TEST(ModuleErrors, ArraysOfTwoToTheThirtyOneElementsAreRejected)
{
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so nothing below it runs on Windows.
    GTEST_SKIP() << "needs 8 GiB of lazily committed memory";
#endif
    // Uses makearray because makesingle would write every element and so make all the pages real.
    const auto big = [](std::vector<int> d) { return [=] { return makearray(mxSINGLE_CLASS, d); }; };
    // 65536 * 16384 * 2 is 2^31, with a third extent of 2 so that V still counts as
    // three-dimensional.
    expectrejected({"2^31-element V", false, 1,
                    [&] { return samplerargs(setinput(1, big({65536, 16384, 2}))); },
                    "Input 1 (V) must have fewer than 2^31 elements."});
    // Y and Z keep their six elements here, so the limit on X has to be reported before they are
    // compared with its size.
    expectrejected({"2^31-element X", false, 1,
                    [&] { return samplerargs(setinput(2, big({65536, 32768}))); },
                    "Input 2 (X) must have fewer than 2^31 elements."});
}

// ---- flowrelax ----------------------------------------------------------

void expectsolveroutputs(const ModuleCall &call, const std::vector<int> &dims)
{
    // A failed ASSERT leaves just this helper, not the test that called it. A caller that goes on
    // to read the outputs has to check HasFatalFailure first, as expectsolve does.
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    EXPECT_EQ(call.outcome.created, 3);
    EXPECT_TRUE(call.inputsUnchanged);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(call.outputs[k].get(), nullptr);
        EXPECT_EQ(call.outputs[k].dims(), dims);
        EXPECT_EQ(mxGetClassID(call.outputs[k].get()), mxSINGLE_CLASS);
        EXPECT_EQ(mxGetImagData(call.outputs[k].get()), nullptr);
    }
    // callmodule offers one slot more than the three requested, and this one must stay empty.
    EXPECT_EQ(call.outputs[3].get(), nullptr);
    // Each output needs storage of its own. Equal contents would not reveal sharing, as all three
    // are zeros when no sweep runs, so the pointers are compared.
    EXPECT_NE(call.outputs[0].floats(), call.outputs[1].floats());
    EXPECT_NE(call.outputs[1].floats(), call.outputs[2].floats());
    EXPECT_NE(call.outputs[0].floats(), call.outputs[2].floats());
}

// Solves p on nx x ny x nz through the module, with inputs of shape `dims`
// and input 1 of shape `firstDims`, and checks the outputs against the
// reference from zero increments.
void expectsolve(SolverProblem p, const std::vector<int> &dims, const std::vector<int> &firstDims,
                 double cap, int nx, int ny, int nz, const std::vector<int> &outDims)
{
    // Works on its own copy of p, because the reference run below overwrites the results held in
    // it.
    std::vector<Array> in = solverinputs(p, dims, cap, nx, ny, nz);
    // Input 1 alone decides the output shape, so it is rebuilt separately. When firstDims has room
    // for more, makesingle repeats the values: 2 x 3 x 4 x 2 takes 48 elements from 24, and the
    // first 24 are the same as before.
    in[0] = makesingle(firstDims, p.J[SolverProblem::J11]);
    const ModuleCall call = callmodule(flowrelax(), 3, handles(in));
    expectsolveroutputs(call, outDims);
    if (::testing::Test::HasFatalFailure()) return;
    // Sized to the output rather than to the grid, so elements outside the grid are compared too.
    // For a 2 x 2 x 2 grid in 3 x 3 x 3 outputs, the reference starts from 27 zeros.
    for (auto &d : p.d) d.assign(call.outputs[0].size(), 0.0f);
    p.runreference(kPlatformChangeSum, cap, nx, ny, nz);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(samebits(call.outputs[k].values(), p.d[k]));
}

SolverProblem randomproblem(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    SolverProblem p(n);
    p.randomize(rng, 0.0);
    return p;
}

TEST(FlowRelax, OutputsTakeInputOnesFirstThreeExtents)
{
    // After the problem come the shape of the inputs, the shape of input 1, the iteration cap, the
    // grid, and the shape expected of the outputs.
    expectsolve(randomproblem(24, 1), {2, 3, 4}, {2, 3, 4}, 6, 2, 3, 4, {2, 3, 4});
    // More than three dimensions: the first three.
    expectsolve(randomproblem(24, 2), {2, 3, 4}, {2, 3, 4, 2}, 6, 2, 3, 4, {2, 3, 4});
    // A grid of one slice arrives two-dimensional; the host drops the 1 again.
    expectsolve(randomproblem(12, 3), {3, 4}, {3, 4}, 6, 3, 4, 1, {3, 4});
    // A grid smaller than input 1: the rest of each output stays zero.
    expectsolve(randomproblem(27, 4), {3, 3, 3}, {3, 3, 3}, 6, 2, 2, 2, {3, 3, 3});
    // No sweep: three arrays of zeros.
    expectsolve(randomproblem(24, 5), {2, 3, 4}, {2, 3, 4}, 0, 2, 3, 4, {2, 3, 4});
}

// Grids with rows long enough for the lane paths, which the module takes on
// this processor, and rows left over below the last block of rows.
TEST(FlowRelax, LaneGridsMatchTheReference)
{
    // Without this check the test could pass while comparing nothing but the plain path. It has to
    // name the same extents as the first grid solved below.
    ASSERT_NE(relaxpathfor(relaxbestpath(), kPlatformChangeSum, 24, 11, 3), RelaxPath::Plain);
    expectsolve(randomproblem(24 * 11 * 3, 8), {24, 11, 3}, {24, 11, 3}, 6, 24, 11, 3, {24, 11, 3});
    expectsolve(randomproblem(40 * 8 * 2, 9), {40, 8, 2}, {40, 8, 2}, 3, 40, 8, 2, {40, 8, 2});
    // 17 x 9 with one slice, so the inputs are two-dimensional while nz is still passed as 1.
    expectsolve(randomproblem(17 * 9, 10), {17, 9}, {17, 9}, 4, 17, 9, 1, {17, 9});
}

TEST(FlowRelax, ScalarsCountByTheirFirstElementWhateverTheirNumericClass)
{
    const SolverProblem p = randomproblem(24, 6);
    std::vector<Array> plain = solverinputs(p, {2, 3, 4}, 4, 2, 3, 4);
    std::vector<Array> other = solverinputs(p, {2, 3, 4}, 4, 2, 3, 4);
    // Inputs 13, 16, 17 and 18 are replaced by arrays of other classes or sizes that carry the
    // same leading values as the plain list: 4, 2, 3 and 4.
    other[12] = makescalar(4, mxUINT8_CLASS);
    other[15] = makearray(mxDOUBLE_CLASS, {1, 3});
    // nx becomes the row 2, 99, 99. Taking any element but the first would ask for a grid of 99
    // along x instead of 2.
    for (int i = 0; i < 3; ++i) static_cast<double *>(mxGetData(other[15].get()))[i] = i ? 99 : 2;
    other[16] = makescalar(3, mxINT32_CLASS);
    other[17] = makescalar(4, mxSINGLE_CLASS);
    const ModuleCall a = callmodule(flowrelax(), 3, handles(plain));
    const ModuleCall b = callmodule(flowrelax(), 3, handles(other));
    expectsolveroutputs(b, {2, 3, 4});
    // The module is compared with itself here, so the two lists must come from the same problem
    // and differ just in how the scalars are stored.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(samebits(a.outputs[k].values(), b.outputs[k].values()));
}

TEST(FlowRelax, ComplexInputsAreReadByTheirRealPart)
{
    const SolverProblem p = randomproblem(24, 7);
    std::vector<Array> plain = solverinputs(p, {2, 3, 4}, 4, 2, 3, 4);
    std::vector<Array> complex = solverinputs(p, {2, 3, 4}, 4, 2, 3, 4);
    // Indices 0, 3 and 9 are inputs 1, 4 and 10, which covers both the p.J and the p.f group.
    for (int i : {0, 3, 9}) {
        complex[i] = makearray(mxSINGLE_CLASS, {2, 3, 4}, mxCOMPLEX);
        std::copy(plain[i].floats(), plain[i].floats() + 24, complex[i].floats());
        float *imag = static_cast<float *>(mxGetImagData(complex[i].get()));
        // NaN carries through arithmetic, so an imaginary part that entered the solve would show
        // up in the outputs.
        std::fill(imag, imag + 24, kNaN);
    }
    const ModuleCall a = callmodule(flowrelax(), 3, handles(plain));
    const ModuleCall b = callmodule(flowrelax(), 3, handles(complex));
    expectsolveroutputs(b, {2, 3, 4});
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(samebits(a.outputs[k].values(), b.outputs[k].values()));
}

// Windows hosts sum the change in single precision, Linux hosts in double; on
// the variant grid the two stop after different sweeps.
#ifdef _WIN32
static_assert(kPlatformChangeSum == ChangeSum::Single, "the Windows module sums in single");
#else
// The test below takes its expected result from this constant, so it would follow a wrong value
// without complaint. Checking it at compile time stops the build instead.
static_assert(kPlatformChangeSum == ChangeSum::Double, "the Linux module sums in double");
#endif

TEST(FlowRelax, UsesThisPlatformsChangeSum)
{
    const SolverProblem p = variantgrid();
    // The cap of 100 has to lie beyond the earlier of the two stopping points. If both sums ran
    // into the cap, they would do the same number of sweeps and the test could not tell them
    // apart.
    std::vector<Array> in = solverinputs(p, {2, 1}, 100, 2, 1, 1);
    const ModuleCall call = callmodule(flowrelax(), 3, handles(in));
    expectsolveroutputs(call, {2, 1});
    const ChangeSum other =
        kPlatformChangeSum == ChangeSum::Double ? ChangeSum::Single : ChangeSum::Double;
    // Two copies of the same start, one run with each way of summing.
    SolverProblem mine = p, theirs = p;
    mine.run(kPlatformChangeSum, 100, 2, 1, 1);
    theirs.run(other, 100, 2, 1, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(samebits(call.outputs[k].values(), mine.d[k]));
        // Every output must also differ from the other sum's result. Matching mine alone would
        // prove nothing on a problem where both sums agree.
        EXPECT_FALSE(samebits(call.outputs[k].values(), theirs.d[k]));
    }
}

TEST(FlowRelax, MatchesTheReferenceOnRandomGrids)
{
    std::mt19937 rng(77);
    // Extents start at 1, so no grid is empty, while a cap of 0 brings in solves without a sweep.
    std::uniform_int_distribution<int> extent(1, 6), cap(0, 8);
    for (int trial = 0; trial < 60; ++trial) {
        const int nx = extent(rng), ny = extent(rng), nz = extent(rng);
        SolverProblem p(static_cast<size_t>(nx) * ny * nz);
        // Trials 0, 3, 6 and so on, 20 of the 60, pass 0.03 to randomize where the others pass 0.
        p.randomize(rng, trial % 3 == 0 ? 0.03 : 0.0);
        p.alpha = std::uniform_real_distribution<double>(0, 2)(rng);
        p.omega = std::uniform_real_distribution<double>(0, 2)(rng);
        SCOPED_TRACE("trial " + std::to_string(trial));
        // What the host makes of an nx x ny x nz shape.
        std::vector<int> shape = {nx, ny, nz};
        while (shape.size() > 2 && shape.back() == 1) shape.pop_back();
        // The loop above stops at two extents, so a 4 x 1 x 1 grid is expected back as 4 x 1 and a
        // 3 x 1 x 2 grid unchanged.
        expectsolve(p, {nx, ny, nz}, {nx, ny, nz}, cap(rng), nx, ny, nz, shape);
    }
}

// ---- voxsample ----------------------------------------------------------

void expectsampled(const ModuleCall &call, const std::vector<Array> &in)
{
    // Checks one sampler call against the reference run on in, which must hold V, X, Y and Z in
    // that order. in may differ from the arrays actually passed, as long as the same result is
    // expected.
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    EXPECT_EQ(call.outcome.created, 1);
    EXPECT_TRUE(call.inputsUnchanged);
    const Array &out = call.outputs[0];
    ASSERT_NE(out.get(), nullptr);
    // callmodule offers two slots for 0 as well as for 1 requested output, so index 1 is the spare
    // slot in both cases.
    EXPECT_EQ(call.outputs[1].get(), nullptr);
    EXPECT_EQ(mxGetClassID(out.get()), mxSINGLE_CLASS);
    EXPECT_EQ(mxGetImagData(out.get()), nullptr);
    EXPECT_EQ(out.dims(), in[1].dims());
    EXPECT_TRUE(samebits(out.values(), expectedsamples(in[0], in[1], in[2], in[3])));
}

std::vector<Array> randomsampling(std::mt19937 &rng, const std::vector<int> &vdims,
                                  const std::vector<int> &xdims)
{
    // Reaches past a 4 x 5 x 6 volume on every axis, so that points outside it are drawn as well
    // as points inside.
    std::uniform_real_distribution<float> coord(0.0f, 8.0f);
    std::vector<Array> in;
    // 512 values fill volumes up to 8 x 8 x 8. A larger one, such as 8 x 8 x 9 with 576 elements,
    // starts again from the first value.
    in.push_back(makesingle(vdims, randomvalues(rng, 512, 0.02)));
    for (int k = 0; k < 3; ++k) {
        std::vector<float> c(64);
        // About one coordinate in four is rounded down to a whole number, a case that a continuous
        // draw would hardly ever produce. Each axis draws separately, so a point can mix whole and
        // fractional coordinates.
        for (float &x : c) x = rng() % 4 ? coord(rng) : std::floor(coord(rng));
        // All three axes repeat after 64 values, so a longer X repeats whole points: element 64 is
        // the same point as element 0.
        in.push_back(makesingle(xdims, c));
    }
    return in;
}

TEST(VoxSample, OutputHasTheShapeOfXAndEveryElementIsSampled)
{
    std::mt19937 rng(5);
    // The two shapes with a zero extent must still give one output array of that shape, with no
    // elements. Those with four extents check that the dimensions past the third are sampled and
    // kept.
    const std::vector<std::vector<int>> shapes = {{1, 1},    {1, 5},       {3, 4},      {2, 3, 4},
                                                  {0, 3},    {2, 0, 3},    {2, 2, 2, 3}, {1, 1, 1, 4}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        const std::vector<Array> in = randomsampling(rng, {4, 5, 6}, shape);
        expectsampled(callmodule(voxsample(), 1, handles(in)), in);
    }
}

TEST(VoxSample, ZeroOutputsStillStoresTheResult)
{
    std::mt19937 rng(6);
    const std::vector<Array> in = randomsampling(rng, {4, 5, 6}, {3, 2});
    // The result is expected in the first slot even though no output was requested.
    expectsampled(callmodule(voxsample(), 0, handles(in)), in);
}

TEST(VoxSample, FourDimensionalVolumeIsSampledInItsFirstBlock)
{
    std::mt19937 rng(7);
    std::vector<Array> in = randomsampling(rng, {4, 5, 6, 2}, {4, 4});
    // The first 4 * 5 * 6 = 120 elements are the block that should be sampled. The second block is
    // set to NaN so that a read beyond the first can show in the result.
    for (size_t i = 120; i < 240; ++i) in[0].floats()[i] = kNaN;
    expectsampled(callmodule(voxsample(), 1, handles(in)), in);
}

TEST(VoxSample, YAndZOfOtherShapesAreReadInXsLinearOrder)
{
    std::mt19937 rng(8);
    std::vector<Array> in = randomsampling(rng, {4, 5, 6}, {2, 3});
    std::vector<Array> other;
    other.push_back(makesingle({4, 5, 6}, in[0].values()));
    other.push_back(makesingle({2, 3}, in[1].values()));
    // Y gets seven elements from six values, so the seventh repeats the first and has no matching
    // point in X.
    other.push_back(makesingle({7, 1}, in[2].values()));     // longer, and a column
    other.push_back(makesingle({1, 2, 3}, in[3].values()));  // a row of slices
    const ModuleCall a = callmodule(voxsample(), 1, handles(in));
    const ModuleCall b = callmodule(voxsample(), 1, handles(other));
    expectsampled(a, in);
    ASSERT_FALSE(b.outcome.raised) << b.outcome.message;
    EXPECT_TRUE(samebits(a.outputs[0].values(), b.outputs[0].values()));
}

TEST(VoxSample, VolumeWithAnEmptyExtentGivesZeros)
{
    std::mt19937 rng(9);
    std::vector<Array> in = randomsampling(rng, {4, 5, 6}, {3, 3});
    // Still three-dimensional, so it gets past the dimension check with no element to read. The
    // expected zeros are written out below instead of being taken from the reference.
    in[0] = makearray(mxSINGLE_CLASS, {4, 0, 6});
    const ModuleCall call = callmodule(voxsample(), 1, handles(in));
    ASSERT_FALSE(call.outcome.raised) << call.outcome.message;
    EXPECT_EQ(call.outputs[0].dims(), (std::vector<int>{3, 3}));
    EXPECT_TRUE(samebits(call.outputs[0].values(), std::vector<float>(9, 0.0f)));
}

TEST(VoxSample, ComplexInputsAreReadByTheirRealPart)
{
    std::mt19937 rng(10);
    const std::vector<Array> in = randomsampling(rng, {4, 5, 6}, {3, 3});
    std::vector<Array> complex;
    for (const Array &a : in) {
        Array c = makearray(mxSINGLE_CLASS, a.dims(), mxCOMPLEX);
        std::copy(a.floats(), a.floats() + a.size(), c.floats());
        float *imag = static_cast<float *>(mxGetImagData(c.get()));
        std::fill(imag, imag + a.size(), kNaN);
        // Array can be moved but not copied, hence the move into the list.
        complex.push_back(std::move(c));
    }
    const ModuleCall call = callmodule(voxsample(), 1, handles(complex));
    // The reference reads the real arrays in in, while the call was given their complex
    // counterparts.
    expectsampled(call, in);
}

TEST(VoxSample, MatchesTheReferenceOnRandomVolumes)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> extent(1, 8);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The last extent runs from 2 to 9. With 1 the host would drop it, leaving a
        // two-dimensional V that the module rejects.
        const std::vector<int> vd = {extent(rng), extent(rng), extent(rng) + 1};
        // A last extent of 1 is harmless here, because expectsampled compares with the dimensions
        // X really has, not with this list.
        const std::vector<int> xd = {extent(rng), extent(rng), extent(rng)};
        const std::vector<Array> in = randomsampling(rng, vd, xd);
        expectsampled(callmodule(voxsample(), 1, handles(in)), in);
    }
}

}  // namespace

// ---- both modules at once ------------------------------------------------

namespace concurrency {

struct Job {
    bool solver;
    int nlhs;
    std::vector<Array> inputs;
};

// Holds plain copies, so a result can be compared after the host arrays of its call are gone.
struct Result {
    bool raised;
    std::string message;
    std::vector<std::vector<float>> outputs;
};

Result run(const Job &job)
{
    // The output arrays belong to call and are destroyed when run returns, on the same thread that
    // made the call.
    ModuleCall call = callmodule(job.solver ? flowrelax() : voxsample(), job.nlhs, handles(job.inputs));
    Result r{call.outcome.raised, call.outcome.message, {}};
    // Empty slots are left out, so a rejected call yields no outputs, a sampling one and a solve
    // three.
    for (const Array &out : call.outputs)
        if (out.get()) r.outputs.push_back(out.values());
    return r;
}

std::vector<Job> jobs(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> extent(1, 7);
    std::vector<Job> list;
    // Of the twelve jobs, k = 3 is the long-row solve, 0, 6 and 9 are small solves, 1, 4, 7 and 10
    // are samplings, and 2, 5, 8 and 11 are calls that must fail.
    for (int k = 0; k < 12; ++k) {
        // Tested first because 3 is also a multiple of 3 and would otherwise become a small solve.
        // Here nx runs from 18 to 24 and ny from 9 to 15.
        if (k == 3) {
            // Long enough rows for the lane paths.
            const int nx = 17 + extent(rng), ny = 8 + extent(rng), nz = extent(rng);
            SolverProblem p(static_cast<size_t>(nx) * ny * nz);
            p.randomize(rng, 0.01);
            list.push_back({true, 3, solverinputs(p, {nx, ny, nz}, 10, nx, ny, nz)});
        } else if (k % 3 == 0) {
            const int nx = extent(rng), ny = extent(rng), nz = extent(rng);
            SolverProblem p(static_cast<size_t>(nx) * ny * nz);
            p.randomize(rng, 0.01);
            list.push_back({true, 3, solverinputs(p, {nx, ny, nz}, 10, nx, ny, nz)});
        } else if (k % 3 == 1) {
            const std::vector<int> vd = {extent(rng), extent(rng), extent(rng) + 1};
            list.push_back({false, 1, randomsampling(rng, vd, {extent(rng), extent(rng)})});
        } else {
            // Errors too: each thread leaves its own call through the host.
            std::vector<Array> in = randomsampling(rng, {3, 3, 3}, {2, 2});
            in.pop_back();
            // Three inputs are too few for either module, so the same list serves both: k = 2 and
            // 8 go to the solver, 5 and 11 to the sampler.
            list.push_back({k % 2 == 0, 1, std::move(in)});
        }
    }
    return list;
}

}  // namespace concurrency

TEST(Modules, ConcurrentCallsGiveTheResultsOfSequentialCalls)
{
    using namespace concurrency;
    constexpr int kThreads = 6;
    std::vector<std::vector<Job>> work;
    // Both outer vectors get their full size now. Each thread then appends just to its own
    // element, so no lock is needed.
    std::vector<std::vector<Result>> sequential(kThreads), concurrent(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        work.push_back(jobs(100 + t));
        // The expected results are complete before any thread starts. This pass also loads both
        // modules, as each list has jobs for the two of them.
        for (const Job &job : work[t]) sequential[t].push_back(run(job));
    }
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. Everything else is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Four rounds over the twelve jobs give 48 results per thread, in job order.
            for (int round = 0; round < 4; ++round)
                for (const Job &job : work[t]) concurrent[t].push_back(run(job));
        });
    // The results may be read just after every thread has finished.
    for (std::thread &th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < concurrent[t].size(); ++i) {
            // The remainder maps a repeated call back to its job: call 13 of a thread is job 1 in
            // the second round.
            const Result &want = sequential[t][i % work[t].size()], &got = concurrent[t][i];
            SCOPED_TRACE("thread " + std::to_string(t) + ", call " + std::to_string(i));
            EXPECT_EQ(got.raised, want.raised);
            EXPECT_EQ(got.message, want.message);
            // Fatal, because the loop below indexes both lists by the size of one.
            ASSERT_EQ(got.outputs.size(), want.outputs.size());
            for (size_t k = 0; k < got.outputs.size(); ++k)
                EXPECT_TRUE(samebits(got.outputs[k], want.outputs[k]));
        }
}
