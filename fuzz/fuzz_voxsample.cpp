// Drives voxsample's mexFunction with arbitrary counts, classes, shapes and
// values; after every accepted call, each path of the kernel through its
// per-path entry must give the module's bits.

#include <algorithm>

#include "harness.h"
#include "samplevolume.h"

using namespace harness;

namespace {

// The accepted call's inputs on every path the processor runs, each on arrays
// of exactly the elements the kernel may touch, against the module's output.
void everypath(const std::vector<Array> &inputs, const Array &out, Tally &tally)
{
    // The extents the module passes: V's first three, X's first two and the
    // rest folded into its slices (all below 2^31 in an accepted call).
    std::vector<int> vd = inputs[0].dims(), xd = inputs[1].dims();
    vd.resize(std::max<size_t>(vd.size(), 3), 1);
    xd.resize(std::max<size_t>(xd.size(), 3), 1);
    const int32_t vr = vd[0], vc = vd[1], vs = vd[2], pr = xd[0], pc = xd[1];
    int64_t folded = 1;
    for (size_t k = 2; k < xd.size(); ++k) folded *= xd[k];
    const int32_t ps = static_cast<int32_t>(folded);
    const size_t voxels = inputs[0].size() ? static_cast<size_t>(vr) * vc * vs : 0;
    const size_t n = inputs[1].size();
    if (n == 0) return;
    const auto exact = [](const Array &a, size_t count) {
        return std::vector<float>(a.floats(), a.floats() + count);
    };
    const std::vector<float> v = exact(inputs[0], voxels), x = exact(inputs[1], n),
                             y = exact(inputs[2], n), z = exact(inputs[3], n);
    constexpr struct {
        SamplePath path;
        Path counted;
        size_t lanes;
        const char *differs;
    } kPaths[] = {{SamplePath::Scalar, kPlain, 1, "the scalar path differs from the module"},
                  {SamplePath::Sse2, kSse2, 4, "the SSE2 path differs from the module"},
                  {SamplePath::Avx2, kAvx2, 8, "the AVX2 path differs from the module"}};
    for (const auto &p : kPaths) {
        if (!samplepathavailable(p.path)) continue;
        std::vector<float> got(n);
        samplevolumeon(p.path, voxels ? v.data() : nullptr, voxels ? vr : 0, voxels ? vc : 0,
                       voxels ? vs : 0, x.data(), y.data(), z.data(), got.data(), pr, pc, ps);
        if (!samebits(got.data(), out.floats(), n)) {
            size_t i = 0;
            while (sameresult(got[i], out.floats()[i])) ++i;
            char buf[400];
            std::snprintf(buf, sizeof buf, "V %dx%dx%d, points %dx%dx%d; at %zu (y %a x %a z %a): %08x here, %08x from the module",
                          vr, vc, vs, pr, pc, ps, i, y[i], x[i], z[i], floatbits(got[i]), floatbits(out.floats()[i]));
            violated(p.differs, buf);
        }
        // A vector path samples whole groups of its lanes, the rest one by one.
        if (voxels > 0 && n >= p.lanes) tally.reached(p.counted);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tally tally(size);
    FuzzedDataProvider in(data, size);
    std::vector<Array> inputs;
    int nlhs;
    if (in.ConsumeBool()) {
        // Close to a valid call: single arrays, Y and Z mostly shaped like X.
        nlhs = in.ConsumeIntegralInRange(0, 15) == 0 ? 2 : in.ConsumeIntegralInRange(0, 1);
        inputs.push_back(anyarray(in, mxSINGLE_CLASS, anydims(in), in.ConsumeIntegralInRange(0, 7) == 0));
        const std::vector<int> points = anydims(in);
        for (int i = 0; i < 3; ++i) {
            const std::vector<int> dims = in.ConsumeIntegralInRange(0, 7) == 0 ? anydims(in) : points;
            inputs.push_back(in.ConsumeIntegralInRange(0, 31) == 0
                                 ? anyarray(in)
                                 : anyarray(in, mxSINGLE_CLASS, dims, in.ConsumeIntegralInRange(0, 7) == 0));
        }
    } else {
        nlhs = in.ConsumeIntegralInRange(0, 3);
        const int nrhs = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < nrhs; ++i) inputs.push_back(anyarray(in));
    }

    const ModuleCall call = callandcheck(module, nlhs, inputs);
    if (call.outcome.raised) return 0;

    check(inputs.size() == 4 && nlhs <= 1, "a call with wrong counts succeeded");
    for (const Array &a : inputs) check(mxIsSingle(a.get()), "a non-single input was accepted");
    check(mxGetNumberOfDimensions_700(inputs[0].get()) >= 3, "a two-dimensional volume was accepted");
    check(inputs[2].size() >= inputs[1].size() && inputs[3].size() >= inputs[1].size(),
          "Y or Z shorter than X was accepted");
    checksingleoutput(call.outputs[0], inputs[1].dims());
    tally.valid();
    everypath(inputs, call.outputs[0], tally);
    return 0;
}
