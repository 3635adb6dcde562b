// [du, dv, dw] = flowrelax(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w,
//                          maxIterations, alpha, omega, nx, ny, nz)
//
// Every check runs before the first allocation, so a rejected call leaves
// nothing behind. Beyond the two count tests, the checks keep the kernel inside
// the host's arrays: twelve single arrays of at least nx*ny*nz elements, six
// non-empty numeric scalars, and outputs (shaped by input 1's first three
// extents, a missing third taken as 1) that can hold the grid.

#include "mex.h"
#include "mexargs.h"
#include "relaxsweep.h"

using mexargs::fail;
using mexargs::failf;

namespace {

const char *const kNames[18] = {"J11", "J12", "J13", "J14", "J22", "J23",
                                "J24", "J33", "J34", "u",   "v",   "w",
                                "maxIterations", "alpha", "omega", "nx", "ny", "nz"};

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 18) fail("18 inputs required.");
    if (nlhs != 3) fail("3 outputs required.");

    for (int i = 0; i < 12; ++i)
        if (!mxIsSingle(prhs[i]))
            failf("Input %d (%s) must be a single-precision array.", i + 1, kNames[i]);
    for (int i = 12; i < 18; ++i)
        if (!mexargs::isnumeric(prhs[i]) || mexargs::count(prhs[i]) == 0)
            failf("Input %d (%s) must be a non-empty numeric array.", i + 1, kNames[i]);

    const double maxIterations = mxGetScalar(prhs[12]);
    const double alpha = mxGetScalar(prhs[13]);
    const double omega = mxGetScalar(prhs[14]);
    const double nx = mxGetScalar(prhs[15]);
    const double ny = mxGetScalar(prhs[16]);
    const double nz = mxGetScalar(prhs[17]);

    const int64_t voxels = relaxgrid(nx, ny, nz).voxels;
    if (voxels >= mexargs::kTooMany) fail("The grid nx*ny*nz must have fewer than 2^31 voxels.");
    for (int i = 0; i < 12; ++i)
        if (mexargs::count(prhs[i]) < voxels)
            failf("Input %d (%s) must hold at least nx*ny*nz elements.", i + 1, kNames[i]);

    const mxArray *shape = prhs[0];
    const mwSize *d = mxGetDimensions(shape);
    const mwSize dims[3] = {d[0], d[1], mxGetNumberOfDimensions(shape) >= 3 ? d[2] : 1};
    if (mexargs::elements(shape, 0, 3) < voxels)
        fail("The first three extents of input 1 (J11), which shape the outputs, "
             "must hold at least nx*ny*nz elements.");

    for (int k = 0; k < 3; ++k)
        plhs[k] = mxCreateNumericArray(3, dims, mxSINGLE_CLASS, mxREAL);
    float *du = static_cast<float *>(mxGetData(plhs[0]));
    float *dv = static_cast<float *>(mxGetData(plhs[1]));
    float *dw = static_cast<float *>(mxGetData(plhs[2]));

    const float *in[12];
    for (int i = 0; i < 12; ++i) in[i] = static_cast<const float *>(mxGetData(prhs[i]));

    relaxsweep(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], in[8], in[9], in[10],
               in[11], maxIterations, alpha, du, dv, dw, omega, nx, ny, nz);
}
