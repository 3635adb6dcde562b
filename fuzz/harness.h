#pragma once

// What the fuzz targets share: host arrays of every class, shape and value
// drawn from the fuzzer's bytes, and the checks that hold after every call.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "cpufeatures.h"
#include "floatbits.h"
#include "hostarray.h"

namespace harness {

[[noreturn]] inline void violated(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool ok, const char *what, const std::string &detail = {})
{
    if (!ok) violated(what, detail);
}

// The module under test (MODULE_PATH, set by the build), loaded once.
inline mexFunctionPtr module = nullptr;

// The paths counted: by default the kernel's instruction-set paths, plain
// (scalar), SSE2 and AVX2; a target whose module has other paths names them
// in FUZZ_PATH_NAMES before including this header and counts them by index.
enum Path { kPlain, kSse2, kAvx2 };
#ifndef FUZZ_PATH_NAMES
#define FUZZ_PATH_NAMES "plain", "sse2", "avx2"
#endif
inline const char *const kPathNames[] = {FUZZ_PATH_NAMES};
constexpr int kPathCount = sizeof kPathNames / sizeof kPathNames[0];

// How many inputs reached each path, and how many made a call the module
// accepted. A kernel path is reached when the input ran it over at least one
// voxel or point, through the module or through the kernel's per-path entry.
struct PathCounts {
    uint64_t inputs = 0, valid = 0, reached[kPathCount] = {};
};
inline PathCounts paths;
inline bool printpaths = false;  // FLOWMEX_FUZZ_PATHS is set
inline bool printeach = false;   // FLOWMEX_FUZZ_PATHS=each: a line per input too

// "paths: MODULE inputs N valid N NAME N NAME N ...", and a note when an
// AVX2 path is counted on a processor that runs none.
inline void reportpaths()
{
    std::string line = std::string("paths: ") + MODULE_NAME + " inputs " +
                       std::to_string(paths.inputs) + " valid " + std::to_string(paths.valid);
    bool avx2 = false;
    for (int k = 0; k < kPathCount; ++k) {
        line += std::string(" ") + kPathNames[k] + " " + std::to_string(paths.reached[k]);
        avx2 = avx2 || std::strcmp(kPathNames[k], "avx2") == 0;
    }
    if (avx2 && !cpuhasavx2()) line += " (this processor runs no AVX2)";
    std::fprintf(stderr, "%s\n", line.c_str());
}

// What one input reached, added to the counts when the input is done (an
// empty input, which libFuzzer always runs first, is not counted). With
// FLOWMEX_FUZZ_PATHS set, the counts are printed every 2^20 inputs and at exit.
class Tally {
public:
    explicit Tally(size_t size) : counted_(size > 0) {}
    ~Tally()
    {
        if (!counted_) return;
        ++paths.inputs;
        paths.valid += valid_;
        for (int k = 0; k < kPathCount; ++k) paths.reached[k] += reached_[k];
        if (printeach) {
            std::string reached;
            for (int k = 0; k < kPathCount; ++k)
                if (reached_[k]) reached += std::string(", ") + kPathNames[k];
            std::fprintf(stderr, "input: %s%s%s\n", valid_ ? "accepted" : "rejected",
                         reached.c_str(), what_.c_str());
        }
        if (printpaths && (paths.inputs & ((1u << 20) - 1)) == 0) reportpaths();
    }
    Tally(const Tally &) = delete;
    Tally &operator=(const Tally &) = delete;
    void valid() { valid_ = true; }
    void reached(int p) { reached_[p] = true; }
    // What the input is, for the line printed with FLOWMEX_FUZZ_PATHS=each.
    void describe(const std::string &what) { what_ = "; " + what; }
    bool describing() const { return printeach; }

private:
    bool counted_, valid_ = false, reached_[kPathCount] = {};
    std::string what_;
};

}  // namespace harness

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string error;
    harness::module = mexload(MODULE_PATH, &error);
    if (!harness::module) harness::violated("cannot load module", error);
    if (const char *paths = std::getenv("FLOWMEX_FUZZ_PATHS")) {
        harness::printpaths = true;
        harness::printeach = std::strcmp(paths, "each") == 0;
        std::atexit(harness::reportpaths);
    }
    return 0;
}

namespace harness {

constexpr float kFloats[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, 2.0f, 2.25f, 3.0f, 4.0f, 5.0f,
                             6.0f, 7.0f, 0x1.fffffep-1f, 1e-3f, 1e-40f, 1e30f, -1e30f,
                             std::numeric_limits<float>::max(), 16777216.0f, 16777218.0f,
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};

// Mostly values that matter at the edges, sometimes any bit pattern.
inline float anyfloat(FuzzedDataProvider &in)
{
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return in.PickValueInArray(kFloats);
}

constexpr double kDoubles[] = {0.0, -0.0, 1.0, -1.0, 0.3, 0.5, 0.9, 1.9, 2.0, 2.5, 2.7, 3.0,
                               4.0, 6.0, -6.0, 1e10, 2147483647.0, 2147483648.0, 65536.0,
                               -2147483649.0, 1e300,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};

inline double anydouble(FuzzedDataProvider &in) { return in.PickValueInArray(kDoubles); }

// Dimension vectors of 0 to 5 entries, extents 0 to 6 (mostly non-zero).
inline std::vector<int> anydims(FuzzedDataProvider &in)
{
    std::vector<int> dims(in.ConsumeIntegralInRange(0, 5));
    for (int &d : dims) d = in.ConsumeIntegralInRange(0, 15) < 2 ? 0 : in.ConsumeIntegralInRange(1, 6);
    return dims;
}

constexpr mxClassID kClasses[] = {
    mxSINGLE_CLASS, mxSINGLE_CLASS, mxSINGLE_CLASS, mxDOUBLE_CLASS, mxDOUBLE_CLASS,
    mxLOGICAL_CLASS, mxCHAR_CLASS,  mxINT8_CLASS,   mxUINT8_CLASS,  mxINT16_CLASS,
    mxUINT16_CLASS,  mxINT32_CLASS, mxUINT32_CLASS, mxINT64_CLASS,  mxUINT64_CLASS,
    mxCELL_CLASS,    mxSTRUCT_CLASS, mxFUNCTION_CLASS, mxUNKNOWN_CLASS};

// An array of the given class and shape; floats and doubles from the tables
// above, other classes from raw bytes (cells and structs stay empty handles).
inline Array anyarray(FuzzedDataProvider &in, mxClassID c, const std::vector<int> &dims,
                      bool complex)
{
    Array a = makearray(c, dims, complex ? mxCOMPLEX : mxREAL);
    for (void *data : {mxGetData(a.get()), mxGetImagData(a.get())}) {
        if (!data) continue;
        for (size_t i = 0; i < a.size(); ++i) {
            if (c == mxSINGLE_CLASS) {
                static_cast<float *>(data)[i] = anyfloat(in);
            } else if (c == mxDOUBLE_CLASS) {
                static_cast<double *>(data)[i] = anydouble(in);
            } else if (c != mxCELL_CLASS && c != mxSTRUCT_CLASS && c != mxFUNCTION_CLASS &&
                       c != mxUNKNOWN_CLASS) {
                auto *bytes = static_cast<uint8_t *>(data) + i * mxGetElementSize(a.get());
                for (size_t b = 0; b < mxGetElementSize(a.get()); ++b)
                    bytes[b] = in.ConsumeIntegral<uint8_t>();
            }
        }
    }
    return a;
}

inline Array anyarray(FuzzedDataProvider &in)
{
    const mxClassID c = in.PickValueInArray(kClasses);
    const std::vector<int> dims = anydims(in);
    return anyarray(in, c, dims, in.ConsumeIntegralInRange(0, 7) == 0);
}

inline Array doublescalar(double value)
{
    Array a = makearray(mxDOUBLE_CLASS, {1, 1});
    *static_cast<double *>(mxGetData(a.get())) = value;
    return a;
}

// The dimension vector the host gives an array created with `dims`.
inline std::vector<int> hostshape(std::vector<int> dims)
{
    for (int &d : dims) d = d < 0 ? 0 : d;
    while (dims.size() < 2) dims.push_back(1);
    while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
    return dims;
}

// Calls the module and checks what holds for every call: inputs unchanged,
// and either an error with no output left and nothing created, or outputs in
// exactly the slots asked for. Returns the call for the target's own checks.
inline ModuleCall callandcheck(mexFunctionPtr fn, int nlhs, const std::vector<Array> &inputs)
{
    ModuleCall call = callmodule(fn, nlhs, handles(inputs));
    check(call.inputsUnchanged, "an input changed");
    if (call.outcome.raised) {
        check(!call.outcome.message.empty(), "error without a message");
        check(call.outcome.created == 0, "arrays created before an error", call.outcome.message);
        for (const Array &out : call.outputs)
            check(out.get() == nullptr, "output stored before an error", call.outcome.message);
    } else {
        check(call.outputs.back().get() == nullptr, "output stored past the slots asked for");
    }
    return call;
}

// Whether two float arrays hold the same results (sameresult, element by element).
inline bool samebits(const float *a, const float *b, size_t n)
{
    if (n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0) return true;
    for (size_t i = 0; i < n; ++i)
        if (!sameresult(a[i], b[i])) return false;
    return true;
}

inline void checksingleoutput(const Array &out, const std::vector<int> &dims)
{
    check(out.get() != nullptr, "missing output");
    check(mxGetClassID(out.get()) == mxSINGLE_CLASS, "output not single");
    check(mxGetImagData(out.get()) == nullptr, "output not real");
    check(out.dims() == dims, "output of the wrong shape");
}

}  // namespace harness
