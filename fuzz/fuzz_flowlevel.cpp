// Drives flowlevel's mexFunction with arbitrary counts, classes, shapes and
// parameters, and with valid calls on grids from one voxel to two blocks of
// slices, with edge values in the volumes and fields. Every call given more
// than one thread must give the bits of the same call on one. Grids stay at
// 34200 voxels or fewer, and integration scales above 3 voxels on grids of
// 5000 or fewer, so that no input runs long.

#define FUZZ_PATH_NAMES                                                                      \
    "nargin", "class", "size", "param", "nargout", "warp", "residual", "tensor", "correct", \
        "local", "coarse", "affine", "robust", "integrate", "slices", "plane", "blocks",    \
        "threads"

#include <algorithm>

#include "harness.h"

using namespace harness;

namespace {

// Indices into FUZZ_PATH_NAMES: the five rejections by their identifiers,
// then what accepted calls ran.
enum LevelPath {
    kNargin, kClass, kSize, kParam, kNargout,
    kWarp,       // P(1) = 1
    kResidual,   // P(1) = 2
    kTensor,     // P(1) = 3
    kCorrect,    // the correction of linear interpolation, along three axes
    kLocal,      // intensity matching on the grid itself
    kCoarse,     // intensity matching on a coarser grid along some axis
    kAffine,     // the points of the map T
    kRobust,     // Charbonnier weights
    kIntegrate,  // the tensor smoothed along the first two axes
    kSlices,     // and along the slices
    kPlane,      // a 2-D level (one slice)
    kBlocks,     // more than one block of slices
    kThreads,    // shared among threads
};
static_assert(kThreads + 1 == kPathCount, "a name for every path");

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// The 26 values of P of a valid call.
struct Params {
    double p[26] = {};
    int what() const { return static_cast<int>(p[0]); }
};

Params anyparams(FuzzedDataProvider &in, bool small)
{
    Params P;
    double *p = P.p;
    p[0] = in.ConsumeIntegralInRange(1, 3);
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
    p[13] = in.ConsumeIntegralInRange(0, 3) == 3;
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
    Array a = makearray(mxDOUBLE_CLASS, {26, 1});
    std::memcpy(mxGetData(a.get()), P.p, sizeof P.p);
    return a;
}

int outputsof(int what) { return what == 1 ? 3 : what == 2 ? 1 : 10; }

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
    Params P = anyparams(in, small);
    const int what = P.what();
    const std::vector<int> shape = n[2] > 1 ? std::vector<int>{n[0], n[1], n[2]}
                                            : std::vector<int>{n[0], n[1]};
    std::vector<Array> inputs;
    for (int i = 0; i < 5; ++i) {
        // Fields along an axis of extent 1 mostly none: any move leaves it.
        std::vector<float> v = anyvalues(in, voxels);
        if (i >= 2 && n[i - 2] == 1 && in.ConsumeIntegralInRange(0, 7) != 7)
            std::fill(v.begin(), v.end(), 0.0f);
        inputs.push_back(makearray(mxSINGLE_CLASS, shape));
        std::memcpy(inputs.back().floats(), v.data(), voxels * sizeof(float));
    }
    inputs.push_back(params(P));
    if (tally.describing()) {
        char what_[200];
        std::snprintf(what_, sizeof what_,
                      "%d x %d x %d, P(1) %d, correct %g, robust %g, rho %g, local %g (%g %g %g), "
                      "affine %g, threads %g",
                      n[0], n[1], n[2], what, P.p[2], P.p[3], P.p[6], P.p[7], P.p[8], P.p[9],
                      P.p[10], P.p[13], P.p[12]);
        tally.describe(what_);
    }

    const int nlhs = outputsof(what);
    const ModuleCall call = callandcheck(module, nlhs, inputs);
    check(!call.outcome.raised, "a valid call was rejected", call.outcome.message);
    tally.valid();
    const int fields = what == 1 ? 3 : what == 3 ? 9 : 0;
    for (int q = 0; q < fields; ++q) checksingleoutput(call.outputs[q], shape);
    double res = kNaN;
    if (what != 1) {
        const Array &r = call.outputs[nlhs - 1];
        check(r.get() && mxGetClassID(r.get()) == mxDOUBLE_CLASS && r.size() == 1,
              "res not a double scalar");
        res = *static_cast<const double *>(mxGetData(r.get()));
        check(!(res < 0), "res below 0");
    }
    if (what == 1)
        for (size_t x = 0; x < voxels; ++x) {
            const float m = call.outputs[2].floats()[x];
            check(floatbits(m) == floatbits(1.0f) || floatbits(m) == 0, "M not 0 or 1");
        }
    if (what == 3)
        for (int q : {0, 4, 7})  // J11, J22, J33: weighed squares, smoothed
            for (size_t x = 0; x < voxels; ++x)
                check(!(call.outputs[q].floats()[x] < 0), "a diagonal of the tensor below 0");

    // What the call ran.
    const bool thin[3] = {n[0] == 1, n[1] == 1, n[2] == 1};
    tally.reached(what == 1 ? kWarp : what == 2 ? kResidual : kTensor);
    if (P.p[2] == 1 && n[0] > 2 && n[1] > 2 && n[2] > 2) tally.reached(kCorrect);
    if (P.p[7] == 1) {
        bool coarse = false;
        for (int d = 0; d < 3; ++d) coarse = coarse || (!thin[d] && std::floor(P.p[8 + d] / 2.5) > 1);
        tally.reached(coarse ? kCoarse : kLocal);
    }
    if (P.p[13] == 1) tally.reached(kAffine);
    if (what == 3) {
        if (P.p[3] == 1) tally.reached(kRobust);
        if (P.p[6] > 0 && (!thin[0] || !thin[1])) tally.reached(kIntegrate);
        if (P.p[6] > 0 && !thin[2]) tally.reached(kSlices);
    }
    if (thin[2]) tally.reached(kPlane);
    // Blocks of max(1, floor(2^15 / plane)) slices.
    const size_t plane = static_cast<size_t>(n[0]) * n[1];
    const bool blocks = static_cast<size_t>(n[2]) > std::max<size_t>(1, 32768 / plane);
    if (blocks) tally.reached(kBlocks);

    if (P.p[12] == 1) return;
    if (blocks) tally.reached(kThreads);
    P.p[12] = 1;
    inputs[5] = params(P);
    const ModuleCall one = callandcheck(module, nlhs, inputs);
    check(!one.outcome.raised, "a valid call on one thread was rejected", one.outcome.message);
    for (int q = 0; q < fields; ++q)
        check(samebits(call.outputs[q].floats(), one.outputs[q].floats(), voxels),
              "threads change the bits of an output");
    if (what != 1) {
        const double res1 = *static_cast<const double *>(mxGetData(one.outputs[nlhs - 1].get()));
        check((std::isnan(res) && std::isnan(res1)) || std::memcmp(&res, &res1, sizeof res) == 0,
              "threads change the residual");
    }
}

// P from the fuzzer's bytes: mostly a valid one with a value or two changed.
// (Here and above, the rare choice is the largest value of its byte: the
// provider gives the smallest once the input runs out.)
Array anyP(FuzzedDataProvider &in)
{
    const int pick = in.ConsumeIntegralInRange(0, 15);
    if (pick == 15) return anyarray(in);
    if (pick == 14) return makearray(mxDOUBLE_CLASS, {in.ConsumeIntegralInRange(0, 30), 1});
    // 10 to 13: one to four values changed, chosen before the rest.
    double changed[4][2];
    const int changes = pick >= 10 ? pick - 9 : 0;
    for (int k = 0; k < changes; ++k) {
        changed[k][0] = in.ConsumeIntegralInRange(0, 25);
        changed[k][1] = anydouble(in);
    }
    Params P = anyparams(in, true);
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
        // Close to a valid call: one shape for the five arrays, now and then
        // one of another class or shape; the output count mostly right.
        const std::vector<int> shape = anydims(in);
        for (int i = 0; i < 5; ++i)
            inputs.push_back(in.ConsumeIntegralInRange(0, 15) == 15
                                 ? anyarray(in)
                                 : anyarray(in, mxSINGLE_CLASS,
                                            in.ConsumeIntegralInRange(0, 15) == 15 ? anydims(in) : shape,
                                            in.ConsumeIntegralInRange(0, 7) == 7));
        inputs.push_back(anyP(in));
        if (in.ConsumeIntegralInRange(0, 15) == 15) inputs.pop_back();
        const double what = mxGetClassID(inputs.back().get()) == mxDOUBLE_CLASS && inputs.size() == 6
                                ? mxGetScalar(inputs.back().get())
                                : 3;
        nlhs = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange(0, 11)
                                                    : outputsof(what == 1 || what == 2 ? int(what) : 3);
    } else {
        nlhs = in.ConsumeIntegralInRange(0, 11);
        const int nrhs = in.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < nrhs; ++i) inputs.push_back(i == 5 ? anyP(in) : anyarray(in));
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

    check(inputs.size() == 6, "a call with other than 6 inputs succeeded");
    for (int i = 0; i < 5; ++i)
        check(mxGetClassID(inputs[i].get()) == mxSINGLE_CLASS, "a non-single array was accepted");
    const std::vector<int> shape = inputs[1].dims();
    for (int i = 0; i < 5; ++i) check(inputs[i].dims() == shape, "arrays of other sizes accepted");
    const int what = static_cast<int>(mxGetScalar(inputs[5].get()));
    check(what >= 1 && what <= 3 && (what == 2 ? nlhs <= 1 : nlhs == outputsof(what)),
          "a call with a wrong P(1) or output count succeeded");
    for (int q = 0; q < (what == 1 ? 3 : what == 3 ? 9 : 0); ++q) checksingleoutput(call.outputs[q], shape);
    tally.valid();
    tally.reached(what == 1 ? kWarp : what == 2 ? kResidual : kTensor);
    return 0;
}
