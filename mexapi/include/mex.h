#pragma once

/* The host's extension interface, as far as these modules use it: the array
   calls of libmx and the error call of libmex, with 32-bit dimension counts and
   extents (the _700 entry points). Modules are written against the common
   names (mwSize, mxGetDimensions, ...), which bind to those entry points here
   and to the host's own header where a real host builds them. */

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef int mwSize;
/* One character of a char array: 16 bits (UTF-16 code units). */
typedef unsigned short mxChar;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

#if defined(__GNUC__)
#define MEXAPI_NORETURN __attribute__((noreturn))
#else
#define MEXAPI_NORETURN
#endif

#if defined(_WIN32)
#define MEXAPI_EXPORT __declspec(dllexport)
#else
#define MEXAPI_EXPORT __attribute__((visibility("default")))
#endif

/* libmx */
void *mxGetData(const mxArray *array);
size_t mxGetNumberOfElements(const mxArray *array);
int mxGetNumberOfDimensions_700(const mxArray *array);
const int *mxGetDimensions_700(const mxArray *array);
mxArray *mxCreateNumericArray_700(int ndim, const int *dims, mxClassID classid,
                                  mxComplexity complexity);
double mxGetScalar(const mxArray *array);
mxClassID mxGetClassID(const mxArray *array);
bool mxIsSingle(const mxArray *array);
/* Whether array has an imaginary part. */
bool mxIsComplex(const mxArray *array);
/* Whether array is a char array, and its characters (NULL when it is not one;
   no copy is made). */
bool mxIsChar(const mxArray *array);
mxChar *mxGetChars(const mxArray *array);

/* libmex: raises the message as an error in the host; never returns. */
MEXAPI_NORETURN void mexErrMsgTxt(const char *message);
/* The same with an identifier (component:mnemonic) and a printf format. */
MEXAPI_NORETURN void mexErrMsgIdAndTxt(const char *identifier, const char *format, ...);

/* The module's one export. */
MEXAPI_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

#define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#define mxGetDimensions mxGetDimensions_700
#define mxCreateNumericArray mxCreateNumericArray_700

#ifdef __cplusplus
}
#endif
