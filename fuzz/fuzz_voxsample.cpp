// Drives voxsample's mexFunction with arbitrary counts, classes, shapes and
// values.

#include "harness.h"

using namespace harness;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
    return 0;
}
