#pragma once

/* What the stand-in host offers beyond the calls modules use: for tests,
   benchmarks and the loader. */

#include <stddef.h>

#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*mexFunctionPtr)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

/* libmx. mxCreateNumericArray_700 here makes arrays of every class, logical,
   char, cell, struct and function included (cells and structs as null
   element handles), real or complex. */
void mxDestroyArray(mxArray *array);
void *mxGetImagData(const mxArray *array);
size_t mxGetElementSize(const mxArray *array);
/* Arrays created on the calling thread so far. */
long mxhostArraysCreated(void);

/* libmex. Calls fn as the host does and returns 0, or 1 when the module raised
   an error, whose message is then copied into message (at most size bytes,
   NUL-terminated). Errors raised outside such a call abort the process. */
/* The identifier of the last error raised on this thread by
   mexErrMsgIdAndTxt, "" after one raised by mexErrMsgTxt or none. */
const char *mexhostErrorId(void);

int mexhostCall(mexFunctionPtr fn, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[],
                char *message, size_t size);

#ifdef __cplusplus
}
#endif
