// Drives flowrelax's mexFunction with arbitrary counts, classes, shapes and
// values. Caps stay at 64 sweeps or fewer so that no input can run long.

#include "harness.h"

using namespace harness;

namespace {

constexpr double kCaps[] = {std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity(), -1.0, 0.0, 0.5, 1.0,
                            2.5, 3.0, 10.0, 64.0};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<Array> inputs;
    int nlhs;
    if (in.ConsumeBool()) {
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
    return 0;
}
