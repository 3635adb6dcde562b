#pragma once

// Run-time instruction-set checks for the kernels' wider paths. They ask the
// processor at the call (cpuid, and xgetbv for the state the OS saves), so a
// module does nothing when it is loaded and needs no runtime library: no
// __builtin_cpu_supports (its initialiser lives in libgcc) and no ifunc.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

// AVX2 is usable: the processor has AVX and AVX2 and the OS saves the XMM and
// YMM registers across context switches (XCR0 bits 1 and 2).
inline bool cpuhasavx2()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}
#else
inline bool cpuhasavx2() { return false; }
#endif
