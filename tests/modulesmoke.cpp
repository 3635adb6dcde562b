// modulesmoke DIR: loads flowrelax.mexa64, voxsample.mexa64 and
// flowlevel.mexa64 from DIR, as a host finds them in a folder on its path, and
// makes a few calls of each with known results. Exits non-zero on any
// difference.

#include <cstdio>
#include <string>
#include <vector>

#include "hostarray.h"

namespace {

// Shared by the three check functions and main, which turns it into the exit status and stops
// printing success lines once it is above zero.
int failures = 0;

// A failed check is counted and the run goes on, so one run can report several differences. Where
// later lines depend on a check, the caller needs its own return.
void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "modulesmoke: %s\n", what);
        ++failures;
    }
}

Array scalar(double v)
{
    Array a = makearray(mxDOUBLE_CLASS, {1, 1});
    *static_cast<double *>(mxGetData(a.get())) = v;
    return a;
}

void flowrelax(mexFunctionPtr fn)
{
    // One voxel, one sweep: the increment is (1/4, -1/2, 0).
    std::vector<Array> in;
    // Read in refvisit's order, J11 to J34 and then u, v, w, the diagonals are 2, J14 is -2 and
    // J24 is 4. With alpha and omega 1, Gu = 2 + 6 = 8 and Ru = 2, so du = 2/8; Rv = -4, so dv =
    // -4/8.
    for (float v : {2.0f, 0.0f, 0.0f, -2.0f, 2.0f, 0.0f, 4.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f})
        in.push_back(makesingle({1, 1}, {v}));
    for (double s : {1, 1, 1, 1, 1, 1}) in.push_back(scalar(s));
    ModuleCall call = callmodule(fn, 3, handles(in));
    expect(!call.outcome.raised, "flowrelax raised an error");
    // After an error the slots may hold no array, and values() would then read through a null
    // handle.
    if (call.outcome.raised) return;
    expect(call.outputs[0].values() == std::vector<float>{0.25f}, "flowrelax: du");
    expect(call.outputs[1].values() == std::vector<float>{-0.5f}, "flowrelax: dv");
    expect(call.outputs[2].values() == std::vector<float>{0.0f}, "flowrelax: dw");

    call = callmodule(fn, 3, {in[0].get()});
    expect(call.outcome.raised && call.outcome.message == "18 inputs required.",
           "flowrelax: one input is not refused with its message");
}

void voxsample(mexFunctionPtr fn)
{
    // V = 1..24 in a 2x3x4 volume, sampled at (row, column, slice) = (1, 2, 3),
    // (1.5, 2, 3) and (1, 0, 1): 15, the mean of 15 and 16, and 0 outside.
    std::vector<float> v(24);
    // Elements run down the rows first, then columns, then slices: (1, 2, 3) is element 0 + 2*1 +
    // 6*2 = 14, which holds 15, and the next row holds 16.
    for (int i = 0; i < 24; ++i) v[i] = static_cast<float>(i + 1);
    std::vector<Array> in;
    in.push_back(makesingle({2, 3, 4}, v));
    // Coordinates are passed as columns, rows and slices, so the 1.5 in the next list is a row.
    // The third point's column 0 lies just before the first column, which is 1.
    in.push_back(makesingle({1, 3}, {2, 2, 0}));
    in.push_back(makesingle({1, 3}, {1, 1.5f, 1}));
    in.push_back(makesingle({1, 3}, {3, 3, 1}));
    ModuleCall call = callmodule(fn, 1, handles(in));
    expect(!call.outcome.raised, "voxsample raised an error");
    if (call.outcome.raised) return;
    expect(call.outputs[0].dims() == std::vector<int>{1, 3}, "voxsample: shape");
    expect(call.outputs[0].values() == std::vector<float>{15, 15.5f, 0}, "voxsample: samples");

    // This destroys the slice coordinates, so the handle list must be built again: an earlier one
    // would still point at the freed array.
    in.pop_back();
    call = callmodule(fn, 1, handles(in));
    expect(call.outcome.raised && call.outcome.message == "Trilinear requires four input arguments.",
           "voxsample: three inputs are not refused with their message");
}

void flowlevel(mexFunctionPtr fn)
{
    // B = A + 0.5 on a 4x3x2 grid and no field: the mean |residual| is 0.5.
    std::vector<float> a(24), b(24);
    // Values up to 23.5 in steps of a half are exact floats, as are their differences, so the
    // result can be compared with == below.
    for (int i = 0; i < 24; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = a[i] + 0.5f;
    }
    std::vector<Array> in;
    in.push_back(makechars("residual"));
    in.push_back(makesingle({4, 3, 2}, b));
    in.push_back(makesingle({4, 3, 2}, a));
    for (int k = 0; k < 3; ++k) in.push_back(makesingle({4, 3, 2}, {0}));
    // The residual at scale 1 on two threads, without the correction or the
    // matching.
    const struct {
        const char *name;
        std::vector<double> value;
    } params[] = {{"factor", {1}}, {"correct", {0}}, {"local", {0}}, {"window", {0, 0, 0}},
                  {"shrink", {0}}, {"motion", {}}, {"mask", {}}, {"bins", {0}}, {"scaling", {}},
                  {"threads", {2}}};
    for (const auto &p : params) {
        in.push_back(makechars(p.name));
        // An empty list becomes a 0x0 array, any other a 1xn row.
        Array v = makearray(mxDOUBLE_CLASS, {p.value.empty() ? 0 : 1, int(p.value.size())});
        for (size_t i = 0; i < p.value.size(); ++i) static_cast<double *>(mxGetData(v.get()))[i] = p.value[i];
        in.push_back(std::move(v));
    }
    ModuleCall call = callmodule(fn, 1, handles(in));
    expect(!call.outcome.raised, "flowlevel raised an error");
    if (call.outcome.raised) return;
    expect(*static_cast<const double *>(mxGetData(call.outputs[0].get())) == 0.5, "flowlevel: res");

    // The inputs are those that just succeeded; only the number of outputs asked for has changed.
    call = callmodule(fn, 3, handles(in));
    expect(call.outcome.raised &&
               call.outcome.message == "'residual' gives at most 1 output.",
           "flowlevel: three outputs of the residual are not refused with their message");
}

}  // namespace

// Returns 2 for wrong usage, 1 for a module that does not load or a failed check, and 0 otherwise.
// A load failure ends the run before the remaining modules are tried.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: modulesmoke DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char *name : {"flowrelax", "voxsample", "flowlevel"}) {
        const std::string path = dir + "/" + name + ".mexa64";
        std::string error;
        mexFunctionPtr fn = mexload(path, &error);
        if (!fn) {
            std::fprintf(stderr, "modulesmoke: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        if (std::string(name) == "flowrelax")
            flowrelax(fn);
        else if (std::string(name) == "voxsample")
            voxsample(fn);
        else
            flowlevel(fn);
        if (!failures) std::printf("%s: loaded and called\n", path.c_str());
    }
    return failures ? 1 : 0;
}
