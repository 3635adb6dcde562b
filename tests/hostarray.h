#pragma once

// Host arrays in the stand-in host: owned handles, makers for every class,
// snapshots, and calls of a module through the loader, as a host makes them.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loader.h"

// An owned host array.
class Array {
public:
    Array() = default;
    explicit Array(mxArray *a) : a_(a) {}
    Array(Array &&o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    Array &operator=(Array &&o) noexcept
    {
        std::swap(a_, o.a_);
        return *this;
    }
    ~Array() { mxDestroyArray(a_); }
    mxArray *get() const { return a_; }

    std::vector<int> dims() const
    {
        return {mxGetDimensions_700(a_), mxGetDimensions_700(a_) + mxGetNumberOfDimensions_700(a_)};
    }
    size_t size() const { return mxGetNumberOfElements(a_); }
    float *floats() const { return static_cast<float *>(mxGetData(a_)); }
    std::vector<float> values() const { return {floats(), floats() + size()}; }

private:
    mxArray *a_ = nullptr;
};

inline Array makearray(mxClassID c, std::vector<int> dims, mxComplexity x = mxREAL)
{
    return Array(mxCreateNumericArray_700(static_cast<int>(dims.size()), dims.data(), c, x));
}

// A single array of the given shape, filled from values (repeated cyclically).
inline Array makesingle(std::vector<int> dims, const std::vector<float> &values)
{
    Array a = makearray(mxSINGLE_CLASS, std::move(dims));
    for (size_t i = 0; i < a.size() && !values.empty(); ++i) a.floats()[i] = values[i % values.size()];
    return a;
}

// A char row holding text (0x0 for ""), as a host makes 'text'.
inline Array makechars(const char *text)
{
    const int n = static_cast<int>(std::strlen(text));
    Array a = makearray(mxCHAR_CLASS, {n ? 1 : 0, n});
    mxChar *c = mxGetChars(a.get());
    for (int i = 0; i < n; ++i) c[i] = static_cast<unsigned char>(text[i]);
    return a;
}

// The text of a char array whose characters are all below 256.
inline std::string chars(const Array &a)
{
    std::string s;
    const mxChar *c = mxGetChars(a.get());
    for (size_t i = 0; c && i < a.size(); ++i) s += static_cast<char>(c[i]);
    return s;
}

// Everything a caller could see of an array: class, shape and all bytes. The
// data of arrays past 64 MiB (built only to be rejected) is left out, so that
// their untouched pages are never made real.
inline std::vector<uint8_t> snapshot(const mxArray *a)
{
    std::vector<uint8_t> s;
    const auto put = [&](const void *p, size_t n) {
        if (!p) return;
        const auto *b = static_cast<const uint8_t *>(p);
        s.insert(s.end(), b, b + n);
    };
    const mxClassID c = mxGetClassID(a);
    const int nd = mxGetNumberOfDimensions_700(a);
    put(&c, sizeof c);
    put(&nd, sizeof nd);
    put(mxGetDimensions_700(a), sizeof(int) * nd);
    const size_t bytes = mxGetNumberOfElements(a) * mxGetElementSize(a);
    if (bytes > (size_t(64) << 20)) return s;
    put(mxGetData(a), bytes);
    put(mxGetImagData(a), bytes);
    return s;
}

// One call of a module: what it raised, and the arrays it left in its slots.
struct ModuleCall {
    MexOutcome outcome;
    std::vector<Array> outputs;  // every slot offered, empty where none was stored
    bool inputsUnchanged = true;
};

inline ModuleCall callmodule(mexFunctionPtr fn, int nlhs, const std::vector<const mxArray *> &inputs)
{
    std::vector<std::vector<uint8_t>> before;
    for (const mxArray *a : inputs) before.push_back(snapshot(a));
    // One slot more than asked for, as a sentinel that must stay empty.
    std::vector<mxArray *> slots(static_cast<size_t>(nlhs < 1 ? 1 : nlhs) + 1, nullptr);
    ModuleCall call;
    call.outcome = mexcall(fn, nlhs, slots.data(), static_cast<int>(inputs.size()),
                           const_cast<const mxArray **>(inputs.data()));
    for (mxArray *a : slots) call.outputs.emplace_back(a);
    for (size_t i = 0; i < inputs.size(); ++i)
        if (snapshot(inputs[i]) != before[i]) call.inputsUnchanged = false;
    return call;
}

inline std::vector<const mxArray *> handles(const std::vector<Array> &arrays)
{
    std::vector<const mxArray *> h;
    for (const Array &a : arrays) h.push_back(a.get());
    return h;
}
