// Drives flowlevel's mexFunction with arbitrary counts, classes, shapes and
// parameters, and with valid calls of each of its operations on grids from
// one voxel to two blocks of slices, with edge values in the volumes and
// fields. Every call given more than one thread must give the bits of the
// same call on one. Grids stay at 34200 voxels or fewer; expansions (to 2.4
// times the voxels at most), reductions to one voxel, integration scales
// above 3 voxels and solver sweeps above 3 (64 at most) are made on grids of
// 5000 or fewer, so that no input runs long.

#define FUZZ_PATH_NAMES                                                                      \
    "nargin", "class", "size", "param", "nargout", "warp", "residual", "tensor", "reduce",  \
        "expand", "increment", "finish", "normalise", "smooth", "noise", "rigid", "correct",  \
        "local",                                                                             \
        "coarse", "affine", "robust", "integrate", "slices", "scaled", "doubles", "plane",   \
        "blocks", "threads"

#include <algorithm>

#include "harness.h"

using namespace harness;

namespace {

// Indices into FUZZ_PATH_NAMES: the five rejections by their identifiers,
// the eleven operations (P(1) = 1 to 11), then parts of them.
enum LevelPath {
    kNargin, kClass, kSize, kParam, kNargout,
    kOperation,      // + P(1) - 1: warp, ..., rigid
    kCorrect = kOperation + 11,  // the correction of linear interpolation, along three axes
    kLocal,      // intensity matching on the grid itself
    kCoarse,     // intensity matching on a coarser grid along some axis
    kAffine,     // the points of the map T
    kRobust,     // Charbonnier weights
    kIntegrate,  // the tensor smoothed along the first two axes
    kSlices,     // and along the slices
    kScaled,     // the increment for voxels that are not cubic
    kDoubles,    // double volumes normalised
    kPlane,      // a 2-D level (one slice)
    kBlocks,     // more than one block of slices
    kThreads,    // shared among threads
};
static_assert(kThreads + 1 == kPathCount, "a name for every path");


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
        v[in.ConsumeIntegralInRange<size_t>(0, n - 1)] = anyfloat(in);
    return v;
}

constexpr double kScales[] = {1.0, 1.0, 0.5, -1.0, 2.0, 0.0, 1e-3, 10.0, 1e30, -1e300};
constexpr double kInvEps[] = {5.0, 0.0, 1.0, 1e30, 0.5};
constexpr double kGains[] = {10.0, 1.0, 0.0, 1e30};
constexpr double kRhos[] = {0.0, 0.5, 1.0, 2.0, 3.7, 12.0, 40.0};
constexpr double kWindows[] = {0.0, 1.0, 2.4, 2.5, 5.0, 6.1, 7.5, 12.5, 100.0, 1e6};
constexpr double kTaus[] = {0.02, 0.0, 1.0, 1e30};
constexpr int kThreadCounts[] = {1, 1, 2, 3, 0, 7, 1024};
constexpr double kMap[] = {0.0, 0.0, 1.0, 1.0, -1.0, 0.5, 0.02, -0.03, 1.5, 3.0, -7.0, 1e9};
// Sweeps stay bounded: with no cap (Inf) a system the solver does not settle
// (one with a NaN, say) never ends.
constexpr double kSweeps[] = {3.0, 0.0, 1.0, 2.5, 10.0, 64.0};
constexpr double kAlphas[] = {0.3, 1e-30, 1.0, 1e30, 0.0075};
constexpr double kOmegas[] = {1.8, 1.0, 1.999, 1e-6, 0.5};
constexpr double kRatios[] = {1.0, 1.0, 1.5, 3.0, 1e6};
constexpr double kCentres[] = {0.0, 1.0, 2.5, -3.0, 8.5, 1e9};
constexpr double kUnits[] = {1.0, 0.5, 2.0, 1e-9, 1e9};

// P(1) = 1 .. 11: the arrays before P (of a level's B, A, u, v, w) and the
// outputs (at most, for the single ones).
constexpr int kOps = 11;
const std::vector<int> kArrays[kOps + 1] = {{}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4},
                                            {0, 1, 2, 3, 4}, {0}, {2, 3, 4}, {0, 1, 2, 3, 4},
                                            {2, 3, 4}, {0, 1}, {0}, {0}, {0, 1, 2, 3, 4}};
constexpr int kOutputs[kOps + 1] = {0, 3, 1, 10, 1, 3, 5, 3, 2, 1, 1, 2};

// The 41 values of P of a valid call.
struct Params {
    double p[41] = {};
    int what() const { return static_cast<int>(p[0]); }
};

// A valid P for a grid of n; small: n has 5000 voxels or fewer. What only
// some operations read comes first, so that short inputs reach it.
Params anyparams(FuzzedDataProvider &in, const int n[3], bool small)
{
    Params P;
    double *p = P.p;
    p[0] = in.ConsumeIntegralInRange(1, kOps);
    // The rigid step's centre and unit per axis.
    for (int d = 0; d < 3; ++d) p[38 + d] = 1;
    if (p[0] == 11)
        for (int d = 0; d < 3; ++d) {
            p[35 + d] = in.PickValueInArray(kCentres);
            p[38 + d] = in.PickValueInArray(kUnits);
        }
    // The grid of a reduction or expansion: each extent of n, half of it, or
    // on small grids also a longer one or 1 (the smoothing before a
    // reduction by s costs about 3 / s operations per voxel, so large grids
    // are only halved).
    for (int d = 0; d < 3; ++d) p[26 + d] = 1;
    if (p[0] == 4 || p[0] == 5)
        for (int d = 0; d < 3; ++d) {
            const int change = in.ConsumeIntegralInRange(0, 3) % (small ? 4 : 2);
            p[26 + d] = change == 1 ? std::max(1, n[d] / 2) : change == 2 ? n[d] + 1 + n[d] / 3
                        : change == 3 ? 1 : n[d];
        }
    // The solver's: sweeps, alpha, omega, the voxel sizes.
    p[29] = 3;
    p[30] = 0.3;
    p[31] = 1.8;
    for (int d = 0; d < 3; ++d) p[32 + d] = 1;
    if (p[0] == 6) {
        for (int d = 0; d < 3; ++d) p[32 + d] = in.PickValueInArray(kRatios);
        p[29] = in.PickValueInArray(kSweeps);
        if (!small && p[29] > 3) p[29] = 3;
        p[30] = in.PickValueInArray(kAlphas);
        p[31] = in.PickValueInArray(kOmegas);
    }
    p[13] = in.ConsumeIntegralInRange(0, 3) == 3;
    p[1] = in.PickValueInArray(kScales);
    p[2] = in.ConsumeBool();
    p[3] = in.ConsumeBool();
    p[4] = in.PickValueInArray(kInvEps);
    p[5] = in.PickValueInArray(kGains);
    p[6] = in.PickValueInArray(kRhos);
    if (!small && p[6] > 3) p[6] = 2;
    p[7] = in.ConsumeBool();
    for (int d = 0; d < 3; ++d) p[8 + d] = in.PickValueInArray(kWindows);
    p[11] = in.PickValueInArray(kTaus);
    p[12] = in.PickValueInArray(kThreadCounts);
    // Mostly near the identity, or any entries of the table.
    const bool near = !in.ConsumeBool();
    for (int q = 0; q < 12; ++q) {
        const double identity = q % 4 == 0 && q < 9 ? 1.0 : 0.0;
        p[14 + q] = near ? identity + (in.ConsumeIntegralInRange(0, 3) == 3
                                           ? 0.01 * in.ConsumeIntegralInRange(-50, 50)
                                           : 0.0)
                         : in.PickValueInArray(kMap);
    }
    return P;
}

Array params(const Params &P)
{
    Array a = makearray(mxDOUBLE_CLASS, {41, 1});
    std::memcpy(mxGetData(a.get()), P.p, sizeof P.p);
    return a;
}

// What one call gave: its single outputs, and its double ones less the
// solver's seconds.
struct Outputs {
    std::vector<const Array *> singles;
    std::vector<double> doubles;
};

Outputs outputsof(const ModuleCall &call, int what)
{
    Outputs o;
    for (int q = 0; q < kOutputs[what]; ++q) {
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
    if (what == 6) o.doubles.pop_back();
    return o;
}

// A valid call, and the same call on one thread when it was given more.
void levelcall(FuzzedDataProvider &in, Tally &tally)
{
    int n[3];
    if (in.ConsumeIntegralInRange(0, 15) == 15) {
        const auto &g = kBlockGrids[in.ConsumeIntegralInRange<size_t>(0, 7)];
        for (int d = 0; d < 3; ++d) n[d] = g[d];
    } else {
        for (int &e : n) e = in.PickValueInArray(kExtents);
        if (in.ConsumeIntegralInRange(0, 3) == 3) n[2] = 1;
    }
    const size_t voxels = static_cast<size_t>(n[0]) * n[1] * n[2];
    const bool small = voxels <= 5000;
    Params P = anyparams(in, n, small);
    const int what = P.what();
    const bool doubles = what == 8 && in.ConsumeBool();
    const std::vector<int> shape = n[2] > 1 ? std::vector<int>{n[0], n[1], n[2]}
                                            : std::vector<int>{n[0], n[1]};
    std::vector<Array> inputs;
    for (int i : kArrays[what]) {
        // Fields along an axis of extent 1 mostly none: any move leaves it.
        std::vector<float> v = anyvalues(in, voxels);
        if (i >= 2 && n[i - 2] == 1 && in.ConsumeIntegralInRange(0, 7) != 7)
            std::fill(v.begin(), v.end(), 0.0f);
        inputs.push_back(makearray(doubles ? mxDOUBLE_CLASS : mxSINGLE_CLASS, shape));
        if (doubles)
            std::copy(v.begin(), v.end(), static_cast<double *>(mxGetData(inputs.back().get())));
        else
            std::memcpy(inputs.back().floats(), v.data(), voxels * sizeof(float));
    }
    inputs.push_back(params(P));
    if (tally.describing()) {
        char what_[240];
        std::snprintf(what_, sizeof what_,
                      "%d x %d x %d, P(1) %d, correct %g, robust %g, rho %g, local %g (%g %g %g), "
                      "affine %g, threads %g, to %g x %g x %g",
                      n[0], n[1], n[2], what, P.p[2], P.p[3], P.p[6], P.p[7], P.p[8], P.p[9],
                      P.p[10], P.p[13], P.p[12], P.p[26], P.p[27], P.p[28]);
        tally.describe(what_);
    }

    const int nlhs = kOutputs[what];
    const ModuleCall call = callandcheck(module, nlhs, inputs);
    check(!call.outcome.raised, "a valid call was rejected", call.outcome.message);
    tally.valid();
    const Outputs out = outputsof(call, what);
    std::vector<int> outshape = shape;
    if (what == 4 || what == 5) {
        outshape = {int(P.p[26]), int(P.p[27]), int(P.p[28])};
        outshape = hostshape(outshape);
    }
    const size_t fields = what == 1 || what == 5 || what == 6 || what == 7 ? 3
                          : what == 3 ? 9 : what == 8 ? 2 : what == 4 || what == 9 ? 1 : 0;
    check(out.singles.size() == fields, "not the single outputs of the operation");
    for (const Array *a : out.singles) checksingleoutput(*a, outshape);
    if (what == 2 || what == 3 || what == 6)
        check(!(out.doubles[0] < 0), "res below 0");
    if (what == 1)
        for (size_t x = 0; x < voxels; ++x) {
            const float m = out.singles[2]->floats()[x];
            check(floatbits(m) == floatbits(1.0f) || floatbits(m) == 0, "M not 0 or 1");
        }
    if (what == 3)
        for (int q : {0, 4, 7})  // J11, J22, J33: weighed squares, smoothed
            for (size_t x = 0; x < voxels; ++x)
                check(!(out.singles[q]->floats()[x] < 0), "a diagonal of the tensor below 0");
    if (what == 6)
        check(out.doubles[1] == 0 || out.doubles[1] == 1, "the increment's finite flag not 0 or 1");
    if (what == 10)
        for (double fine : out.doubles) check(!(fine < 0), "a fine-scale energy below 0");
    if (what == 11)  // H, weighed sums of squares on its diagonal, then b
        for (int q = 0; q < 6; ++q) check(!(out.doubles[7 * q] < 0), "a diagonal of H below 0");

    // What the call ran.
    const bool thin[3] = {n[0] == 1, n[1] == 1, n[2] == 1};
    tally.reached(kOperation + what - 1);
    const bool warps = what <= 3 || what == 6 || what == 11;
    if (warps && P.p[2] == 1 && n[0] > 2 && n[1] > 2 && n[2] > 2) tally.reached(kCorrect);
    if (warps && P.p[7] == 1) {
        bool coarse = false;
        for (int d = 0; d < 3; ++d) coarse = coarse || (!thin[d] && std::floor(P.p[8 + d] / 2.5) > 1);
        tally.reached(coarse ? kCoarse : kLocal);
    }
    if ((warps || what == 7) && P.p[13] == 1) tally.reached(kAffine);
    if (what == 11 && P.p[4] > 0) tally.reached(kRobust);
    if (what == 3 || what == 6) {
        if (P.p[3] == 1) tally.reached(kRobust);
        if (P.p[6] > 0 && (!thin[0] || !thin[1])) tally.reached(kIntegrate);
        if (P.p[6] > 0 && !thin[2]) tally.reached(kSlices);
    }
    if (what == 6 && (P.p[32] != 1 || P.p[33] != 1 || P.p[34] != 1)) tally.reached(kScaled);
    if (doubles) tally.reached(kDoubles);
    if (thin[2]) tally.reached(kPlane);
    // Blocks of max(1, floor(2^15 / plane)) slices.
    const size_t plane = static_cast<size_t>(n[0]) * n[1];
    const bool blocks = static_cast<size_t>(n[2]) > std::max<size_t>(1, 32768 / plane);
    if (blocks) tally.reached(kBlocks);

    if (P.p[12] == 1) return;
    if (blocks) tally.reached(kThreads);
    P.p[12] = 1;
    inputs.back() = params(P);
    const ModuleCall one = callandcheck(module, nlhs, inputs);
    check(!one.outcome.raised, "a valid call on one thread was rejected", one.outcome.message);
    const Outputs single = outputsof(one, what);
    for (size_t q = 0; q < fields; ++q)
        check(samebits(out.singles[q]->floats(), single.singles[q]->floats(), out.singles[q]->size()),
              "threads change the bits of an output");
    for (size_t q = 0; q < out.doubles.size(); ++q) {
        const double a = out.doubles[q], b = single.doubles[q];
        check((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0,
              "threads change a double output");
    }
}

// P from the fuzzer's bytes: mostly a valid one with a value or two changed.
// (Here and above, the rare choice is the largest value of its byte: the
// provider gives the smallest once the input runs out.)
Array anyP(FuzzedDataProvider &in)
{
    const int pick = in.ConsumeIntegralInRange(0, 15);
    if (pick == 15) return anyarray(in);
    if (pick == 14) return makearray(mxDOUBLE_CLASS, {in.ConsumeIntegralInRange(0, 45), 1});
    // 10 to 13: one to four values changed, chosen before the rest.
    double changed[4][2];
    const int changes = pick >= 10 ? pick - 9 : 0;
    for (int k = 0; k < changes; ++k) {
        changed[k][0] = in.ConsumeIntegralInRange(0, 40);
        changed[k][1] = anydouble(in);
    }
    const int n[3] = {3, 3, 3};
    Params P = anyparams(in, n, true);
    for (int k = 0; k < changes; ++k) P.p[static_cast<int>(changed[k][0])] = changed[k][1];
    return params(P);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tally tally(size);
    FuzzedDataProvider in(data, size);
    std::vector<Array> inputs;
    int nlhs;
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind >= 2) {
        levelcall(in, tally);
        return 0;
    }
    if (kind == 1) {
        // Close to a valid call: P first, then the arrays its P(1) takes (now
        // and then one more or fewer), of one shape, now and then one of
        // another class or shape; the output count mostly right.
        Array P = anyP(in);
        const double x = mxGetClassID(P.get()) == mxDOUBLE_CLASS ? mxGetScalar(P.get()) : 3;
        const int what = x >= 1 && x <= kOps && x == std::floor(x) ? static_cast<int>(x) : 3;
        int arrays = static_cast<int>(kArrays[what].size());
        const int more = in.ConsumeIntegralInRange(0, 15);
        arrays += more == 15 ? 1 : more == 14 ? -1 : 0;
        const std::vector<int> shape = anydims(in);
        const mxClassID c = what == 8 && in.ConsumeBool() ? mxDOUBLE_CLASS : mxSINGLE_CLASS;
        for (int i = 0; i < arrays; ++i)
            inputs.push_back(in.ConsumeIntegralInRange(0, 15) == 15
                                 ? anyarray(in)
                                 : anyarray(in, c,
                                            in.ConsumeIntegralInRange(0, 15) == 15 ? anydims(in) : shape,
                                            in.ConsumeIntegralInRange(0, 7) == 7));
        inputs.push_back(std::move(P));
        nlhs = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange(0, 11) : kOutputs[what];
    } else {
        nlhs = in.ConsumeIntegralInRange(0, 11);
        const int nrhs = in.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < nrhs; ++i) inputs.push_back(i == nrhs - 1 ? anyP(in) : anyarray(in));
    }

    const ModuleCall call = callandcheck(module, nlhs, inputs);
    if (call.outcome.raised) {
        const std::string id = mexhostErrorId();
        const char *ids[] = {"flowlevel:nargin", "flowlevel:class", "flowlevel:size",
                             "flowlevel:param", "flowlevel:nargout"};
        int k = 0;
        while (k < 5 && id != ids[k]) ++k;
        check(k < 5, "an error without a known identifier", id + ": " + call.outcome.message);
        tally.reached(k);
        return 0;
    }

    const int what = static_cast<int>(mxGetScalar(inputs.back().get()));
    check(what >= 1 && what <= kOps, "a call with a wrong P(1) succeeded");
    check(inputs.size() == kArrays[what].size() + 1, "a call with a wrong input count succeeded");
    check(kOutputs[what] == 1 ? nlhs <= 1 : nlhs == kOutputs[what],
          "a call with a wrong output count succeeded");
    const mxClassID c = mxGetClassID(inputs[0].get());
    check(c == mxSINGLE_CLASS || (what == 8 && c == mxDOUBLE_CLASS), "an array of a wrong class accepted");
    for (size_t i = 0; i + 1 < inputs.size(); ++i) {
        check(mxGetClassID(inputs[i].get()) == c, "arrays of other classes accepted");
        check(inputs[i].dims() == inputs[0].dims(), "arrays of other sizes accepted");
    }
    tally.valid();
    tally.reached(kOperation + what - 1);
    return 0;
}
