// out = voxsample(V, X, Y, Z)
//
// Every check runs before the one allocation, so a rejected call leaves
// nothing behind. Beyond the four tests of the call's contract, the checks keep
// the kernel inside the host's arrays and its 32-bit indices: V and X under
// 2^31 elements, Y and Z at least as large as X. Every element of X is
// sampled: dimensions past the third are folded into the slice count.

#include "mex.h"
#include "mexargs.h"
#include "samplevolume.h"

using mexargs::fail;

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 4) fail("Trilinear requires four input arguments.");
    if (nlhs > 1) fail("One output argument required");
    for (int i = 0; i < 4; ++i)
        if (!mxIsSingle(prhs[i])) fail("Arguments must be of type single.");
    const mxArray *V = prhs[0], *X = prhs[1], *Y = prhs[2], *Z = prhs[3];
    if (mxGetNumberOfDimensions(V) < 3) fail("Input must be 3 dimensional");

    const int64_t volume = mexargs::count(V), points = mexargs::count(X);
    if (volume >= mexargs::kTooMany) fail("Input 1 (V) must have fewer than 2^31 elements.");
    if (points >= mexargs::kTooMany) fail("Input 2 (X) must have fewer than 2^31 elements.");
    if (mexargs::count(Y) < points) fail("Input 3 (Y) must have at least as many elements as X.");
    if (mexargs::count(Z) < points) fail("Input 4 (Z) must have at least as many elements as X.");

    // Below 2^31 elements every extent of a non-empty array fits in 32 bits.
    // An empty V or X is passed with extents of 0: nothing inside, nothing to visit.
    int32_t volRows = 0, volCols = 0, volSlices = 0, ptRows = 0, ptCols = 0, ptSlices = 0;
    if (volume > 0) {
        volRows = static_cast<int32_t>(mexargs::extent(V, 0));
        volCols = static_cast<int32_t>(mexargs::extent(V, 1));
        volSlices = static_cast<int32_t>(mexargs::extent(V, 2));
    }
    if (points > 0) {
        ptRows = static_cast<int32_t>(mexargs::extent(X, 0));
        ptCols = static_cast<int32_t>(mexargs::extent(X, 1));
        ptSlices = static_cast<int32_t>(mexargs::elements(X, 2));
    }

    const float *v = static_cast<const float *>(mxGetData(V));
    const float *x = static_cast<const float *>(mxGetData(X));
    const float *y = static_cast<const float *>(mxGetData(Y));
    const float *z = static_cast<const float *>(mxGetData(Z));

    plhs[0] = mxCreateNumericArray(mxGetNumberOfDimensions(X), mxGetDimensions(X),
                                   mxSINGLE_CLASS, mxREAL);
    float *out = static_cast<float *>(mxGetData(plhs[0]));

    samplevolume(v, volRows, volCols, volSlices, x, y, z, out, ptRows, ptCols, ptSlices);
}
