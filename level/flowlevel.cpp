// [W, It, M] = flowlevel(B, A, u, v, w, P)            P(1) = 1: the warp
// res = flowlevel(B, A, u, v, w, P)                  P(1) = 2: its residual
// [J11, J12, J13, J14, J22, J23, J24, J33, J34, res] = flowlevel(B, A, u, v, w, P)
//                                                    P(1) = 3: the motion tensor
//
// flow3d's work on one level between two solver calls (see levelwork.h).
// B (moving) and A (fixed) are the level's volumes, u, v, w the field, all
// single and of one size; P is a double vector of kParams values, filled in
// by flow3d (see the names below). Every check runs before the first
// allocation; the module's temporaries live only during the call and never
// reach the host.

#include "levelwork.h"
#include "mex.h"
#include "mexargs.h"
#include "parallel.h"

#include <cstdio>

namespace {

enum Param {
    kWhat,      // 1 warp, 2 residual, 3 tensor
    kScale,     // the field is scale * (u, v, w)
    kCorrect,   // 0/1: the correction of linear interpolation
    kRobust,    // 0/1: Charbonnier weights
    kInvEps,    // 1 / epsilon of the weights
    kGain,      // the residual's factor in the tensor
    kRho,       // integration scale, voxels
    kLocal,     // 0/1: intensity matching
    kWindow,    // three window scales of the matching, voxels
    kTau = kWindow + 3,  // shrinkage of the matching
    kThreads,   // 0: the processors this process may use
    kAffine,    // 0/1: T follows
    kT,         // the 3x4 map, column-major
    kParams = kT + 12
};

[[noreturn]] void fail(const char *id, const char *message)
{
    mexErrMsgIdAndTxt(id, "%s", message);
    mexargs::fail(message);  // not reached
}

bool flag(double x) { return x == 0 || x == 1; }
bool finite(double x) { return x - x == 0; }
bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }

const char *const kNames[5] = {"B", "A", "u", "v", "w"};

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != 6) fail("flowlevel:nargin", "flowlevel: 6 inputs required.");
    for (int i = 0; i < 5; ++i)
        if (!mxIsSingle(prhs[i])) {
            char message[96];
            std::snprintf(message, sizeof message,
                          "flowlevel: input %d (%s) must be a single-precision array.", i + 1,
                          kNames[i]);
            fail("flowlevel:class", message);
        }
    if (mxGetClassID(prhs[5]) != mxDOUBLE_CLASS || mexargs::count(prhs[5]) != kParams)
        fail("flowlevel:class", "flowlevel: input 6 (P) must be a double array of 26 values.");

    const mxArray *A = prhs[1];
    const int64_t voxels = mexargs::count(A);
    if (mxGetNumberOfDimensions(A) > 3 || voxels == 0 || voxels >= mexargs::kTooMany)
        fail("flowlevel:size",
             "flowlevel: A must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.");
    const int nd = static_cast<int>(mxGetNumberOfDimensions(A));
    for (int i = 0; i < 5; ++i) {
        if (i == 1) continue;
        bool same = static_cast<int>(mxGetNumberOfDimensions(prhs[i])) == nd;
        for (int d = 0; same && d < nd; ++d)
            same = mexargs::extent(prhs[i], d) == mexargs::extent(A, d);
        if (!same) {
            char message[96];
            std::snprintf(message, sizeof message, "flowlevel: input %d (%s) must be of A's size.",
                          i + 1, kNames[i]);
            fail("flowlevel:size", message);
        }
    }

    const double *P = static_cast<const double *>(mxGetData(prhs[5]));
    const double what = P[kWhat];
    if (!(what == 1 || what == 2 || what == 3))
        fail("flowlevel:param", "flowlevel: P(1) must be 1 (warp), 2 (residual) or 3 (tensor).");
    if (what == 2 ? nlhs > 1 : nlhs != (what == 1 ? 3 : 10))
        fail("flowlevel:nargout",
             "flowlevel: P(1) = 1 gives 3 outputs, 2 gives 1 and 3 gives 10.");
    bool ok = finite(P[kScale]) && flag(P[kCorrect]) && flag(P[kRobust]) &&
              within(P[kInvEps], 0, 1e30) && within(P[kGain], 0, 1e30) &&
              within(P[kRho], 0, 1e6) && flag(P[kLocal]) && within(P[kTau], 0, 1e30) &&
              within(P[kThreads], 0, 1024) && P[kThreads] == static_cast<int>(P[kThreads]) &&
              flag(P[kAffine]);
    for (int d = 0; d < 3; ++d) ok = ok && within(P[kWindow + d], 0, 1e6);
    for (int q = 0; q < 12; ++q) ok = ok && finite(P[kT + q]) && within(P[kT + q], -1e9, 1e9);
    if (!ok) fail("flowlevel:param", "flowlevel: P holds a value out of range.");

    level::Grid g{static_cast<int32_t>(mexargs::extent(A, 0)),
                  static_cast<int32_t>(mexargs::extent(A, 1)),
                  static_cast<int32_t>(mexargs::extent(A, 2))};
    level::WarpSpec spec;
    spec.f = static_cast<float>(P[kScale]);
    spec.affine = P[kAffine] == 1;
    for (int q = 0; q < 12; ++q) spec.T[q] = P[kT + q];
    spec.correct = P[kCorrect] == 1;
    spec.local = P[kLocal] == 1;
    for (int d = 0; d < 3; ++d) spec.window[d] = P[kWindow + d];
    spec.tau = P[kTau];
    int threads = static_cast<int>(P[kThreads]);
    if (threads == 0) threads = level::cpucount();

    const float *b = static_cast<const float *>(mxGetData(prhs[0]));
    const float *a = static_cast<const float *>(mxGetData(A));
    const float *u = static_cast<const float *>(mxGetData(prhs[2]));
    const float *v = static_cast<const float *>(mxGetData(prhs[3]));
    const float *w = static_cast<const float *>(mxGetData(prhs[4]));
    double res = 0;
    bool done;
    if (what == 3) {
        float *J[9];
        for (int q = 0; q < 9; ++q) {
            plhs[q] = mxCreateNumericArray(mxGetNumberOfDimensions(A), mxGetDimensions(A),
                                           mxSINGLE_CLASS, mxREAL);
            J[q] = static_cast<float *>(mxGetData(plhs[q]));
        }
        level::TensorSpec tensor;
        tensor.robust = P[kRobust] == 1;
        tensor.inveps = static_cast<float>(P[kInvEps]);
        tensor.gain = static_cast<float>(P[kGain]);
        tensor.rho = P[kRho];
        done = level::tensorlevel(b, a, u, v, w, g, spec, tensor, threads, J, &res);
    } else if (what == 1) {
        float *F[3];
        for (int q = 0; q < 3; ++q) {
            plhs[q] = mxCreateNumericArray(mxGetNumberOfDimensions(A), mxGetDimensions(A),
                                           mxSINGLE_CLASS, mxREAL);
            F[q] = static_cast<float *>(mxGetData(plhs[q]));
        }
        done = level::warplevel(b, a, u, v, w, g, spec, threads, F[0], F[1], F[2], &res);
    } else {
        done = level::warplevel(b, a, u, v, w, g, spec, threads, nullptr, nullptr, nullptr, &res);
    }
    if (!done) fail("flowlevel:memory", "flowlevel: out of memory for the level's temporaries.");
    if (what != 1) {
        const mwSize one[2] = {1, 1};
        mxArray *r = mxCreateNumericArray(2, one, mxDOUBLE_CLASS, mxREAL);
        *static_cast<double *>(mxGetData(r)) = res;
        plhs[what == 3 ? 9 : 0] = r;
    }
}
