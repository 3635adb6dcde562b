#pragma once

// Run-time instruction-set checks for the kernels' wider paths.
//
// The processor is asked on the first call that needs to know (cpuid, and
// xgetbv for the state the OS saves), never when a module is loaded: no
// __builtin_cpu_supports (its initialiser lives in libgcc), no ifunc, no
// constructor. In a virtual machine every cpuid traps to the hypervisor and
// costs a microsecond or more, which is more than a small call's whole work,
// so the answer is then kept for the rest of the process (see cpuhasavx2).
//
// Everything here has internal linkage: each translation unit that asks (one
// kernel per module) keeps its own answer, and no symbol of it is exported or
// shared between modules.

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)

// Asks the processor whether AVX2 is usable: it has AVX and AVX2, and the OS
// saves the XMM and YMM registers across context switches (XCR0 bits 1 and 2).
// Three cpuid leaves: 0 for the highest leaf (a processor whose firmware caps
// it below 7 answers leaf 7 with another leaf's bits), 1 and 7.
inline bool cpuaskavx2()
{
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

#else

inline bool cpuaskavx2() { return false; }

#endif

// Whether AVX2 is usable, asked once per process and then kept.
//
// The answer lives in a constant-initialised atomic (zero: not asked yet),
// which sits in zeroed data and needs no code at load time. It is read and
// written relaxed: what the processor runs cannot change while the process
// runs, so threads that race on the first call each ask and store the same
// value, and no other memory is ordered by it. Nothing depends on which
// thread stores first, and every path gives the same bits anyway: keeping
// the answer changes only the time a call takes.
inline bool cpuhasavx2()
{
    enum : unsigned char { kNotAsked = 0, kNo = 1, kYes = 2 };
    static std::atomic<unsigned char> known{kNotAsked};
    unsigned char k = known.load(std::memory_order_relaxed);
    if (k == kNotAsked) {
        k = cpuaskavx2() ? kYes : kNo;
        known.store(k, std::memory_order_relaxed);
    }
    return k == kYes;
}

}  // namespace
