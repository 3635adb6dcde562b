#pragma once

// Argument checks shared by the entry points, written against the common host
// names so that they build with any host's mex.h (32-bit or 64-bit mwSize).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mex.h"

namespace mexargs {

// Arrays the kernels address with 32-bit indices hold fewer than this.
constexpr int64_t kTooMany = int64_t(1) << 31;

[[noreturn]] inline void fail(const char *message)
{
    mexErrMsgTxt(message);
    std::abort();  // not reached: the host does not return from an error
}

[[noreturn]] inline void failf(const char *format, ...)
{
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fail(message);
}

// Elements of a, saturated at kTooMany. The host's own count: checks that need
// no extent ask for no dimension vector, which some hosts (Octave) build on
// the heap for every array asked, at every call.
inline int64_t count(const mxArray *a)
{
    const uint64_t n = static_cast<uint64_t>(mxGetNumberOfElements(a));
    return n >= static_cast<uint64_t>(kTooMany) ? kTooMany : static_cast<int64_t>(n);
}

// Extent i (0-based) of a's dimension vector; 1 beyond its last dimension,
// and kTooMany for an extent past the 32-bit range.
inline int64_t extent(const mxArray *a, int i)
{
    if (i >= static_cast<int>(mxGetNumberOfDimensions(a))) return 1;
    const uint64_t e = static_cast<uint64_t>(mxGetDimensions(a)[i]);
    return e >= static_cast<uint64_t>(kTooMany) ? kTooMany : static_cast<int64_t>(e);
}

// Product of the extents of dimensions first .. end-1 (those beyond the last
// dimension count as 1), saturated at kTooMany.
inline int64_t elements(const mxArray *a, int first = 0, int end = INT32_MAX)
{
    const int nd = static_cast<int>(mxGetNumberOfDimensions(a));
    int64_t n = 1;
    for (int i = first; i < nd && i < end; ++i) {
        const int64_t e = extent(a, i);
        if (e == 0) return 0;
        n = n > kTooMany / e ? kTooMany : n * e;
    }
    return n;
}

inline bool isnumeric(const mxArray *a)
{
    const mxClassID c = mxGetClassID(a);
    return c >= mxDOUBLE_CLASS && c <= mxUINT64_CLASS;
}

}  // namespace mexargs
