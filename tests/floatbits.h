#pragma once

// What "the same result" means for single-precision outputs, shared by the
// unit tests and the fuzzers (which have no test framework).

#include <cmath>
#include <cstdint>
#include <cstring>

inline uint32_t floatbits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Every bit must match (+0 and -0 differ), except that any two NaNs are equal.
// A NaN's sign and payload are not part of a result: the two terms of a sum
// may be added in either order, and the processor passes on one operand's NaN.
inline bool sameresult(float a, float b)
{
    return floatbits(a) == floatbits(b) || (std::isnan(a) && std::isnan(b));
}
