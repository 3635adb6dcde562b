// Drives flowrelax's mexFunction with arbitrary counts, classes, shapes and
// values, and, on grids shaped for them, each path of the kernel through its
// per-path entry: every lane path must give the plain path's bits. Caps stay
// at 64 sweeps or fewer, and lane-shaped calls at kVisits voxel visits, so
// that no input can run long.

#include <algorithm>

#include "harness.h"
#include "relaxsweep.h"

using namespace harness;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr double kCaps[] = {kNaN, -kInf, -1.0, 0.0, 0.5, 1.0, 2.5, 3.0, 10.0, 64.0};

// Input 13 as a bounded cap, or as something the module must reject.
Array anycap(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return makearray(mxDOUBLE_CLASS, {0, 0});
    case 1: return makearray(mxCHAR_CLASS, {1, 2});
    case 2: return makearray(mxCELL_CLASS, {1, 1});
    default: return doublescalar(in.PickValueInArray(kCaps));
    }
}

// Lane-shaped grids. Rows just too short, just long enough and longer for
// each lane width (a lane path takes nx > 2W: 9 for SSE2, 17 for AVX2), with
// last tiles of every fill (nx + W - 1 modulo W); rows around both block
// heights (W = 4, 8) and their tails; and, now and then, rows at the longest
// each path's change buffer holds and one past (1017 / 2045 with the double
// sum, 2041 / 4093 with the single one).
constexpr int kRowLengths[] = {8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20,
                               21, 23, 24, 25, 26, 31, 32, 33, 34, 40};
constexpr int kRowCounts[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 19};
constexpr int kLongRows[] = {1017, 1018, 2041, 2042, 2045, 2046, 4093, 4094};
constexpr int kLongRowCounts[] = {3, 4, 5, 7, 8, 9};

// Voxel visits a lane-shaped call may make per path; the cap is lowered to fit.
constexpr double kVisits = 600;

// Caps that stop early (the mean test passes first) and late (the cap does).
constexpr double kLaneCaps[] = {1.0, 2.0, 3.0, 2.5, 0.5, 4.0, 8.0, 64.0, 0.0, kNaN};

// alpha with alpha and 6 alpha floats (the single-precision shortcut), alpha a
// float but 6 alpha not, and neither; huge, tiny and non-finite.
constexpr double kAlphas[] = {0.5,     1.0,         2.0,         0.25,        3.0,
                              0x1p-20, 0.0,         -0.5,        0x1p100,     0x1p-149,
                              0.3,     1.0 / 3.0,   0.1,         1e-3,        0x1.000002p0,
                              0x1p127, 1e30,        1e300,       kInf,        -kInf,
                              kNaN};
constexpr double kOmegas[] = {1.0, 1.5, 1.9, 0.5, 2.0, 0.0, -1.0, 1e30, kNaN, kInf};

// Values that let a solve settle, so that the mean test can stop it.
constexpr float kTame[] = {0.0f, 0.0f, 0.25f, -0.25f, 0.5f, 1.0f, -1.0f, 0.125f, 2.0f, 0.01f};

// n values from a few bytes: zeros, or a pattern of 1 to 16 tame or edge
// values repeated; then up to three edge values anywhere, often in the last
// tile. Diagonals may be made dominant, |x| * 2 + 1.
std::vector<float> anyvalues(FuzzedDataProvider &in, size_t n, bool dominant)
{
    std::vector<float> v(n, 0.0f);
    const int mode = in.ConsumeIntegralInRange(0, 2);
    if (mode > 0) {
        std::vector<float> pattern(in.ConsumeIntegralInRange(1, 16));
        for (float &x : pattern) x = mode == 1 ? in.PickValueInArray(kTame) : anyfloat(in);
        for (size_t i = 0; i < n; ++i) v[i] = pattern[i % pattern.size()];
    }
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, n - 1);
        v[in.ConsumeBool() ? n - 1 - at % 16 : at] = anyfloat(in);
    }
    if (dominant)
        for (float &x : v) x = std::fabs(x) * 2.0f + 1.0f;
    return v;
}

struct Solve {
    std::vector<float> J[9], f[3], d[3];
};

// The kernel on one path from the same inputs, on arrays of exactly the grid's
// size; returns the increments and checks the path the call reports.
std::vector<float> onpath(RelaxPath path, ChangeSum sum, const Solve &s, double cap, double alpha,
                          double omega, int nx, int ny, int nz)
{
    std::vector<float> du = s.d[0], dv = s.d[1], dw = s.d[2];
    const RelaxPath ran = relaxsweeppath(
        path, sum, s.J[0].data(), s.J[1].data(), s.J[2].data(), s.J[3].data(), s.J[4].data(),
        s.J[5].data(), s.J[6].data(), s.J[7].data(), s.J[8].data(), s.f[0].data(), s.f[1].data(),
        s.f[2].data(), cap, alpha, du.data(), dv.data(), dw.data(), omega, nx, ny, nz);
    check(ran == path, "a path covering the grid was not taken");
    du.insert(du.end(), dv.begin(), dv.end());
    du.insert(du.end(), dw.begin(), dw.end());
    return du;
}

Path pathof(RelaxPath p) { return p == RelaxPath::Avx2 ? kAvx2 : p == RelaxPath::Sse2 ? kSse2 : kPlain; }

// A valid call on a lane-shaped grid: the module (on its own choice of path,
// starting from zero increments) and every path through the per-path entry,
// all against the plain path's bits.
void lanecall(FuzzedDataProvider &in, Tally &tally)
{
    const int nx = in.ConsumeIntegralInRange(0, 63) == 0 ? in.PickValueInArray(kLongRows)
                                                         : in.PickValueInArray(kRowLengths);
    const int ny = nx > 100 ? in.PickValueInArray(kLongRowCounts) : in.PickValueInArray(kRowCounts);
    const int nz = nx > 100 ? 1 : in.ConsumeIntegralInRange(1, 3);
    const size_t n = static_cast<size_t>(nx) * ny * nz;
    double cap = in.PickValueInArray(kLaneCaps);
    cap = std::min(cap, std::max(1.0, std::floor(kVisits / static_cast<double>(n))));
    const double alpha = in.PickValueInArray(kAlphas);
    const double omega = in.PickValueInArray(kOmegas);
    const ChangeSum sum = in.ConsumeIntegralInRange(0, 3) == 0 ? ChangeSum::Single : ChangeSum::Double;
    const bool fromzero = in.ConsumeIntegralInRange(0, 3) != 0;
    const bool dominant = in.ConsumeBool();

    if (tally.describing()) {
        char what[200];
        std::snprintf(what, sizeof what, "%d x %d x %d, cap %g, alpha %a, omega %g, %s sum, %s",
                      nx, ny, nz, cap, alpha, omega, sum == ChangeSum::Single ? "single" : "double",
                      fromzero ? "from zero" : "from given increments");
        tally.describe(what);
    }

    Solve s;
    for (int k = 0; k < 9; ++k) s.J[k] = anyvalues(in, n, dominant && (k == 0 || k == 4 || k == 7));
    for (auto &f : s.f) f = anyvalues(in, n, false);
    for (auto &d : s.d) d = fromzero ? std::vector<float>(n, 0.0f) : anyvalues(in, n, false);

    // The module, on host arrays of exactly the grid's size.
    const std::vector<int> shape = nz > 1 ? std::vector<int>{nx, ny, nz} : std::vector<int>{nx, ny};
    std::vector<Array> inputs;
    for (const auto *v : {&s.J[0], &s.J[1], &s.J[2], &s.J[3], &s.J[4], &s.J[5], &s.J[6], &s.J[7],
                          &s.J[8], &s.f[0], &s.f[1], &s.f[2]})
    {
        inputs.push_back(makearray(mxSINGLE_CLASS, shape));
        std::memcpy(inputs.back().floats(), v->data(), n * sizeof(float));
    }
    for (double x : {cap, alpha, omega, double(nx), double(ny), double(nz)})
        inputs.push_back(doublescalar(x));
    const ModuleCall call = callandcheck(module, 3, inputs);
    check(!call.outcome.raised, "a valid call was rejected", call.outcome.message);
    for (int k = 0; k < 3; ++k) checksingleoutput(call.outputs[k], shape);
    tally.valid();
    const bool sweeps = cap > 0;  // NaN, 0 and below: no sweep
    if (sweeps) tally.reached(pathof(relaxpathfor(relaxbestpath(), kPlatformChangeSum, nx, ny, nz)));

    const std::vector<float> plain = onpath(RelaxPath::Plain, sum, s, cap, alpha, omega, nx, ny, nz);
    if (sweeps) tally.reached(kPlain);
    if (fromzero && sum == kPlatformChangeSum)
        for (int k = 0; k < 3; ++k)
            check(samebits(call.outputs[k].floats(), plain.data() + k * n, n),
                  "the module's result differs from the plain path's");
    for (RelaxPath path : {RelaxPath::Sse2, RelaxPath::Avx2}) {
        if (relaxpathfor(path, sum, nx, ny, nz) != path) continue;
        const std::vector<float> got = onpath(path, sum, s, cap, alpha, omega, nx, ny, nz);
        check(samebits(got.data(), plain.data(), 3 * n),
              path == RelaxPath::Avx2 ? "the AVX2 path differs from the plain path"
                                      : "the SSE2 path differs from the plain path");
        if (sweeps) tally.reached(pathof(path));
    }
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
        lanecall(in, tally);
        return 0;
    }
    if (kind == 1) {
        // Close to a valid call: one shape for all twelve arrays, a few changed.
        nlhs = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(0, 4) : 3;
        std::vector<int> shape = anydims(in);
        // Sometimes rows long enough for the kernel's lane paths.
        if (shape.size() >= 2 && shape.size() <= 3 && shape[0] > 0 && shape[1] > 0 &&
            in.ConsumeIntegralInRange(0, 3) == 0) {
            shape[0] = in.ConsumeIntegralInRange(9, 40);
            shape[1] = in.ConsumeIntegralInRange(4, 17);
        }
        for (int i = 0; i < 12; ++i)
            inputs.push_back(in.ConsumeIntegralInRange(0, 31) == 0
                                 ? anyarray(in)
                                 : anyarray(in, mxSINGLE_CLASS, shape, false));
        inputs.push_back(anycap(in));
        for (int i = 0; i < 2; ++i) inputs.push_back(doublescalar(anydouble(in)));
        const std::vector<int> grid = hostshape(shape);
        for (int i = 0; i < 3; ++i) {
            const double extent = i < static_cast<int>(grid.size()) ? grid[i] : 1;
            inputs.push_back(doublescalar(in.ConsumeBool() ? extent : anydouble(in)));
        }
        if (in.ConsumeIntegralInRange(0, 15) == 0) inputs.pop_back();
    } else {
        nlhs = in.ConsumeIntegralInRange(0, 5);
        const int nrhs = in.ConsumeIntegralInRange(0, 20);
        for (int i = 0; i < nrhs; ++i) inputs.push_back(i == 12 ? anycap(in) : anyarray(in));
    }

    const ModuleCall call = callandcheck(module, nlhs, inputs);
    if (call.outcome.raised) return 0;

    check(inputs.size() == 18 && nlhs == 3, "a call with wrong counts succeeded");
    for (int i = 0; i < 12; ++i)
        check(mxGetClassID(inputs[i].get()) == mxSINGLE_CLASS, "a non-single array was accepted");
    std::vector<int> shape = inputs[0].dims();
    shape.resize(3, 1);
    const std::vector<int> expected = hostshape(shape);
    for (int k = 0; k < 3; ++k) checksingleoutput(call.outputs[k], expected);
    check(call.outputs[0].get() != call.outputs[1].get() &&
              call.outputs[1].get() != call.outputs[2].get() &&
              call.outputs[0].get() != call.outputs[2].get(),
          "outputs not distinct");

    tally.valid();
    double e[3];
    for (int k = 0; k < 3; ++k) e[k] = mxGetScalar(inputs[15 + k].get());
    if (relaxgrid(e[0], e[1], e[2]).voxels > 0 && mxGetScalar(inputs[12].get()) > 0)
        tally.reached(pathof(relaxpathfor(relaxbestpath(), kPlatformChangeSum, e[0], e[1], e[2])));
    return 0;
}
