// Stand-in for the host's array library: arrays sized exactly and zero-filled,
// dimension vectors normalised as the host does (at least two dimensions,
// trailing extents of 1 beyond the second dropped).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mexhost.h"

// Makes, reads and frees arrays, each a heap header that owns three more blocks: its extents, its
// real part and its imaginary part. Creation starts from a zeroed header and fills it in steps, so
// a failure at any step can hand the half-built array to the same release code that ends a
// finished one. The accessors return stored fields and pointers without copying, so a pointer
// obtained from an array is good only until that array is destroyed.
struct mxArray_tag {
    mxClassID classid;
    bool complex;
    int ndim;
    int *dims;
    size_t count;
    size_t elementSize;
    void *real;
    void *imag;
};

namespace {

// Counts successful creations only, per thread; destroying an array does not lower it.
thread_local long created = 0;

size_t elementsize(mxClassID c)
{
    switch (c) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
        return 1;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
        return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return 4;
    default:  // double, 64-bit integers, and element handles of cells and structs
        return 8;
    }
}

// Element i of the real part as a double, read through the type that elementsize allotted for the
// class. 64-bit integers beyond 2^53 in magnitude may round; classes without a numeric value give
// 0.
double element(const mxArray *a, size_t i)
{
    const void *p = a->real;
    switch (a->classid) {
    case mxLOGICAL_CLASS: return static_cast<const bool *>(p)[i];
    case mxCHAR_CLASS: return static_cast<const uint16_t *>(p)[i];
    case mxDOUBLE_CLASS: return static_cast<const double *>(p)[i];
    case mxSINGLE_CLASS: return static_cast<const float *>(p)[i];
    case mxINT8_CLASS: return static_cast<const int8_t *>(p)[i];
    case mxUINT8_CLASS: return static_cast<const uint8_t *>(p)[i];
    case mxINT16_CLASS: return static_cast<const int16_t *>(p)[i];
    case mxUINT16_CLASS: return static_cast<const uint16_t *>(p)[i];
    case mxINT32_CLASS: return static_cast<const int32_t *>(p)[i];
    case mxUINT32_CLASS: return static_cast<const uint32_t *>(p)[i];
    case mxINT64_CLASS: return static_cast<double>(static_cast<const int64_t *>(p)[i]);
    case mxUINT64_CLASS: return static_cast<double>(static_cast<const uint64_t *>(p)[i]);
    default: return 0.0;
    }
}

// The partial array is freed first because mexErrMsgTxt does not return. Null is accepted, for
// when not even the header was allocated.
[[noreturn]] void outofmemory(mxArray *partial)
{
    mxDestroyArray(partial);
    mexErrMsgTxt("Out of memory. The array requested is too large for this host.");
}

}  // namespace

extern "C" {

mxArray *mxCreateNumericArray_700(int ndim, const int *dims, mxClassID classid,
                                  mxComplexity complexity)
{
    // With extents 4, 3, 1, 1, n falls from 4 to 2; with 4, 3, 1, 2 it stays 4, since only
    // trailing ones go.
    int n = ndim < 2 ? 2 : ndim;
    while (n > 2 && n <= ndim && dims[n - 1] == 1) --n;

    mxArray *a = static_cast<mxArray *>(std::calloc(1, sizeof(mxArray)));
    if (!a) outofmemory(nullptr);
    a->classid = classid;
    a->complex = complexity == mxCOMPLEX;
    a->elementSize = elementsize(classid);
    a->dims = static_cast<int *>(std::malloc(sizeof(int) * n));
    if (!a->dims) outofmemory(a);
    a->ndim = n;

    size_t count = 1;
    bool overflow = false;
    for (int i = 0; i < n; ++i) {
        // A negative extent counts as 0 and a missing one as 1, so a single extent of 5 gives 5 by
        // 1.
        const int e = i < ndim ? (dims[i] < 0 ? 0 : dims[i]) : 1;
        a->dims[i] = e;
        // Tested before multiplying, as the product would wrap silently: with a 32-bit size_t,
        // 65536 by 65536 would come out as 0 and pass for an empty array.
        if (e != 0 && count > SIZE_MAX / static_cast<size_t>(e)) overflow = true;
        count *= static_cast<size_t>(e);
    }
    if (overflow || count > SIZE_MAX / a->elementSize) outofmemory(a);
    a->count = count;
    // An empty array keeps null data pointers, even when it is flagged complex.
    if (count) {
        a->real = std::calloc(count, a->elementSize);
        if (!a->real) outofmemory(a);
        if (a->complex) {
            a->imag = std::calloc(count, a->elementSize);
            if (!a->imag) outofmemory(a);
        }
    }
    ++created;
    return a;
}

void mxDestroyArray(mxArray *a)
{
    if (!a) return;
    std::free(a->real);
    std::free(a->imag);
    std::free(a->dims);
    std::free(a);
}

void *mxGetData(const mxArray *a) { return a->real; }
void *mxGetImagData(const mxArray *a) { return a->imag; }
int mxGetNumberOfDimensions_700(const mxArray *a) { return a->ndim; }
const int *mxGetDimensions_700(const mxArray *a) { return a->dims; }
mxClassID mxGetClassID(const mxArray *a) { return a->classid; }
bool mxIsSingle(const mxArray *a) { return a->classid == mxSINGLE_CLASS; }
bool mxIsChar(const mxArray *a) { return a->classid == mxCHAR_CLASS; }
bool mxIsComplex(const mxArray *a) { return a->complex; }
mxChar *mxGetChars(const mxArray *a)
{
    return a->classid == mxCHAR_CLASS ? static_cast<mxChar *>(a->real) : nullptr;
}
size_t mxGetNumberOfElements(const mxArray *a) { return a->count; }
size_t mxGetElementSize(const mxArray *a) { return a->elementSize; }
long mxhostArraysCreated(void) { return created; }

// Tests the count first because an empty array has no data to read.
double mxGetScalar(const mxArray *a) { return a->count ? element(a, 0) : 0.0; }

}  // extern "C"
