// flow3d's compiled work on the levels of its pyramid (see levelwork.h). The
// last input is a double vector P of kParams values, filled in by flow3d;
// P(1) says what is computed and which single arrays, all of one size, come
// before it:
//
//   P(1) = 1  [W, It, M] = flowlevel(B, A, u, v, w, P)      the warp
//          2  res = flowlevel(B, A, u, v, w, P)            its residual
//          3  [J11, J12, J13, J14, J22, J23, J24, J33, J34, res]
//                        = flowlevel(B, A, u, v, w, P)      the motion tensor
//          4  R = flowlevel(V, P)                          V reduced to P's size
//          5  [U, V, W] = flowlevel(u, v, w, P)            the field carried to P's size
//          6  [U, V, W, res, extent] = flowlevel(B, A, u, v, w, P)
//                                                          one warp: the motion tensor,
//                                                          the solver's increment on it,
//                                                          the field plus the increment;
//                                                          extent = [finite, longest
//                                                          displacement, solver seconds]
//          7  [U, V, W] = flowlevel(u, v, w, P)            the field to return
//          8  [A, B] = flowlevel(I1, I2, P)               both scaled to unit deviation
//                                                          (single or double inputs)
//          9  S = flowlevel(V, P)                          V smoothed by P(7) voxels
//         10  fine = flowlevel(V, P)                       fine-scale energies (noise)
//         11  [H, b] = flowlevel(B, A, u, v, w, P)         a rigid Gauss-Newton step's
//                                                          normal equations
//
// Every check runs before the first allocation; the module's temporaries live
// only during the call and never reach the host.

#include <cstdio>
#include <cstdlib>

#include "levelwork.h"
#include "mex.h"
#include "mexargs.h"
#include "parallel.h"

namespace {

enum Param {
    kWhat,      // what is computed (above)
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
    kSize = kT + 12,  // three extents of the result (reduce, expand)
    kSweeps = kSize + 3,  // the solver's sweep cap, smoothness weight, relaxation
    kAlpha,
    kOmega,
    kRatio,     // the voxel sizes over the smallest (three)
    kCentre = kRatio + 3,  // the rigid step's centre and unit per axis (three each)
    kUnit = kCentre + 3,
    kParams = kUnit + 3
};

// Arrays before P, and outputs (at most, for 2 and 4; exactly, for the others).
constexpr int kOps = 11;
const int kArrays[kOps + 1] = {0, 5, 5, 5, 1, 3, 5, 3, 2, 1, 1, 5};
const int kOutputs[kOps + 1] = {0, 3, 1, 10, 1, 3, 5, 3, 2, 1, 1, 2};

const char *const kNames[kOps + 1][6] = {{},
                                  {"B", "A", "u", "v", "w"},
                                  {"B", "A", "u", "v", "w"},
                                  {"B", "A", "u", "v", "w"},
                                  {"V"},
                                  {"u", "v", "w"},
                                  {"B", "A", "u", "v", "w"},
                                  {"u", "v", "w"},
                                  {"I1", "I2"},
                                  {"V"},
                                  {"V"},
                                  {"B", "A", "u", "v", "w"}};

[[noreturn]] void fail(const char *id, const char *message)
{
    mexErrMsgIdAndTxt(id, "%s", message);
    mexargs::fail(message);  // not reached
}

[[noreturn]] void failinput(const char *id, int i, const char *name, const char *what)
{
    char message[128];
    std::snprintf(message, sizeof message, "Input %d (%s) %s", i + 1, name, what);
    fail(id, message);
}

bool flag(double x) { return x == 0 || x == 1; }
bool finite(double x) { return x - x == 0; }
bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }
bool whole(double x, double lo, double hi) { return within(x, lo, hi) && x == static_cast<int64_t>(x); }

mxArray *singlelike(const mxArray *a)
{
    return mxCreateNumericArray(mxGetNumberOfDimensions(a), mxGetDimensions(a), mxSINGLE_CLASS,
                                mxREAL);
}

mxArray *singleof(level::Grid g)
{
    const mwSize dims[3] = {static_cast<mwSize>(g.n1), static_cast<mwSize>(g.n2),
                            static_cast<mwSize>(g.n3)};
    return mxCreateNumericArray(3, dims, mxSINGLE_CLASS, mxREAL);
}

mxArray *doubles(const double *x, int n)
{
    const mwSize dims[2] = {1, static_cast<mwSize>(n)};
    mxArray *r = mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxREAL);
    double *d = static_cast<double *>(mxGetData(r));
    for (int i = 0; i < n; ++i) d[i] = x[i];
    return r;
}

float *data(mxArray *a) { return static_cast<float *>(mxGetData(a)); }
const float *data(const mxArray *a) { return static_cast<const float *>(mxGetData(a)); }

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs < 2) fail("flowlevel:nargin", "At least 2 inputs required.");
    const mxArray *Parg = prhs[nrhs - 1];
    if (mxGetClassID(Parg) != mxDOUBLE_CLASS || mexargs::count(Parg) != kParams)
        fail("flowlevel:class", "The last input (P) must be a double array of 41 values.");
    const double *P = static_cast<const double *>(mxGetData(Parg));
    if (!whole(P[kWhat], 1, kOps))
        fail("flowlevel:param", "P(1) must be a whole number from 1 to 11.");
    const int what = static_cast<int>(P[kWhat]);
    const int arrays = kArrays[what];
    if (nrhs != arrays + 1) {
        char message[96];
        std::snprintf(message, sizeof message, "P(1) = %d takes %d inputs.", what,
                      arrays + 1);
        fail("flowlevel:nargin", message);
    }
    const bool single = kOutputs[what] == 1;
    if (single ? nlhs > 1 : nlhs != kOutputs[what]) {
        char message[96];
        std::snprintf(message, sizeof message, "P(1) = %d gives %s%d output%s.", what,
                      single ? "at most " : "", kOutputs[what], single ? "" : "s");
        fail("flowlevel:nargout", message);
    }

    const char *const *names = kNames[what];
    const bool doubles8 = what == 8 && mxGetClassID(prhs[0]) == mxDOUBLE_CLASS;
    for (int i = 0; i < arrays; ++i) {
        if (doubles8) {
            if (mxGetClassID(prhs[i]) != mxDOUBLE_CLASS)
                failinput("flowlevel:class", i, names[i], "must be of the class of input 1.");
        } else if (!mxIsSingle(prhs[i])) {
            failinput("flowlevel:class", i, names[i],
                      what == 8 ? "must be a single or double array." : "must be a single-precision array.");
        }
    }
    const mxArray *first = prhs[0];
    const int64_t voxels = mexargs::count(first);
    const int nd = static_cast<int>(mxGetNumberOfDimensions(first));
    if (nd > 3 || voxels == 0 || voxels >= mexargs::kTooMany)
        failinput("flowlevel:size", 0, names[0],
                  "must be a non-empty 2-D or 3-D array of fewer than 2^31 elements.");
    for (int i = 1; i < arrays; ++i) {
        bool same = static_cast<int>(mxGetNumberOfDimensions(prhs[i])) == nd;
        for (int d = 0; same && d < nd; ++d)
            same = mexargs::extent(prhs[i], d) == mexargs::extent(first, d);
        if (!same) {
            char what2[48];
            std::snprintf(what2, sizeof what2, "must be of the size of input 1 (%s).", names[0]);
            failinput("flowlevel:size", i, names[i], what2);
        }
    }

    bool ok = finite(P[kScale]) && flag(P[kCorrect]) && flag(P[kRobust]) &&
              within(P[kInvEps], 0, 1e30) && within(P[kGain], 0, 1e30) &&
              within(P[kRho], 0, 1e6) && flag(P[kLocal]) && within(P[kTau], 0, 1e30) &&
              whole(P[kThreads], 0, 1024) && flag(P[kAffine]);
    for (int d = 0; d < 3; ++d) ok = ok && within(P[kWindow + d], 0, 1e6);
    for (int q = 0; q < 12; ++q) ok = ok && within(P[kT + q], -1e9, 1e9);
    level::Grid to{1, 1, 1};
    if (what == 4 || what == 5) {
        for (int d = 0; d < 3; ++d) ok = ok && whole(P[kSize + d], 1, 1 << 24);
        if (ok) {
            to = level::Grid{static_cast<int32_t>(P[kSize]), static_cast<int32_t>(P[kSize + 1]),
                             static_cast<int32_t>(P[kSize + 2])};
            ok = int64_t(to.n1) * to.n2 * to.n3 < mexargs::kTooMany;
        }
    }
    if (what == 6) {
        ok = ok && (within(P[kSweeps], 0, 1e300) || P[kSweeps] > 1e300) &&
             within(P[kAlpha], 1e-30, 1e30) && P[kOmega] > 0 && P[kOmega] < 2;
        for (int d = 0; d < 3; ++d) ok = ok && within(P[kRatio + d], 1, 1e6);
    }
    if (what == 11)
        for (int d = 0; d < 3; ++d)
            ok = ok && within(P[kCentre + d], -1e9, 1e9) && within(P[kUnit + d], 1e-9, 1e9);
    if (!ok) fail("flowlevel:param", "P holds a value out of range.");

    const level::Grid g{static_cast<int32_t>(mexargs::extent(first, 0)),
                        static_cast<int32_t>(mexargs::extent(first, 1)),
                        static_cast<int32_t>(mexargs::extent(first, 2))};
    int threads = static_cast<int>(P[kThreads]);
    if (threads == 0) threads = level::cpucount();
    const float f = static_cast<float>(P[kScale]);
    const bool affine = P[kAffine] == 1;
    bool done = true;
    double res = 0;

    if (what <= 3 || what == 6 || what == 11) {
        level::WarpSpec spec;
        spec.f = f;
        spec.affine = affine;
        for (int q = 0; q < 12; ++q) spec.T[q] = P[kT + q];
        spec.correct = P[kCorrect] == 1;
        spec.local = P[kLocal] == 1;
        for (int d = 0; d < 3; ++d) spec.window[d] = P[kWindow + d];
        spec.tau = P[kTau];
        level::TensorSpec tensor;
        tensor.robust = P[kRobust] == 1;
        tensor.inveps = static_cast<float>(P[kInvEps]);
        tensor.gain = static_cast<float>(P[kGain]);
        tensor.rho = P[kRho];
        const float *b = data(prhs[0]), *a = data(prhs[1]), *u = data(prhs[2]),
                    *v = data(prhs[3]), *w = data(prhs[4]);
        if (what == 3) {
            float *J[9];
            for (int q = 0; q < 9; ++q) J[q] = data(plhs[q] = singlelike(first));
            done = level::tensorlevel(b, a, u, v, w, g, spec, tensor, threads, J, &res);
            if (done) plhs[9] = doubles(&res, 1);
        } else if (what == 6) {
            // The tensor stays in the module; the outputs are made once its
            // temporaries are gone, so that the peak is the tensor and one
            // field beside the caller's.
            float *store = static_cast<float *>(std::malloc(9 * static_cast<size_t>(voxels) * sizeof(float)));
            done = store != nullptr;
            float *J[9];
            for (int q = 0; q < 9; ++q) J[q] = store + q * voxels;
            if (done) done = level::tensorlevel(b, a, u, v, w, g, spec, tensor, threads, J, &res);
            if (done) {
                float *F[3];
                for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(first));
                level::SolveSpec solve;
                solve.sweeps = P[kSweeps];
                solve.alpha = P[kAlpha];
                solve.omega = P[kOmega];
                solve.scaled = false;
                for (int d = 0; d < 3; ++d) {
                    solve.r[d] = static_cast<float>(P[kRatio + d]);
                    solve.scaled = solve.scaled || P[kRatio + d] != 1;
                }
                double extent[3];
                done = level::solvelevel(J, u, v, w, g, solve, f, threads, F[0], F[1], F[2], extent);
                if (done) {
                    plhs[3] = doubles(&res, 1);
                    plhs[4] = doubles(extent, 3);
                }
            }
            std::free(store);
        } else if (what == 11) {
            double H[36], rhs[6];
            done = level::rigidlevel(b, a, u, v, w, g, spec, tensor.inveps, P + kUnit,
                                     P + kCentre, threads, H, rhs);
            if (done) {
                const mwSize six[2] = {6, 6}, one[2] = {6, 1};
                plhs[0] = mxCreateNumericArray(2, six, mxDOUBLE_CLASS, mxREAL);
                plhs[1] = mxCreateNumericArray(2, one, mxDOUBLE_CLASS, mxREAL);
                double *h = static_cast<double *>(mxGetData(plhs[0]));
                double *r = static_cast<double *>(mxGetData(plhs[1]));
                for (int q = 0; q < 36; ++q) h[q] = H[q];
                for (int q = 0; q < 6; ++q) r[q] = rhs[q];
            }
        } else if (what == 1) {
            float *F[3];
            for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(first));
            done = level::warplevel(b, a, u, v, w, g, spec, threads, F[0], F[1], F[2], &res);
        } else {
            done = level::warplevel(b, a, u, v, w, g, spec, threads, nullptr, nullptr, nullptr,
                                    &res);
            if (done) plhs[0] = doubles(&res, 1);
        }
    } else if (what == 4) {
        plhs[0] = singleof(to);
        done = level::reducelevel(data(prhs[0]), g, to, threads, data(plhs[0]));
    } else if (what == 5) {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singleof(to));
        done = level::expandlevel(data(prhs[0]), data(prhs[1]), data(prhs[2]), g, to, threads,
                                  F[0], F[1], F[2]);
    } else if (what == 8) {
        float *F[2];
        for (int q = 0; q < 2; ++q) F[q] = data(plhs[q] = singlelike(first));
        if (doubles8)
            done = level::normaliselevel(static_cast<const double *>(mxGetData(prhs[0])),
                                         static_cast<const double *>(mxGetData(prhs[1])), g,
                                         threads, F[0], F[1]);
        else
            done = level::normaliselevel(data(prhs[0]), data(prhs[1]), g, threads, F[0], F[1]);
    } else if (what == 9) {
        plhs[0] = singlelike(first);
        done = level::smoothlevel(data(prhs[0]), g, P[kRho], threads, data(plhs[0]));
    } else if (what == 10) {
        double fine[2];
        done = level::noiselevel(data(prhs[0]), g, P[kTau], threads, fine);
        if (done) plhs[0] = doubles(fine, 2);
    } else {
        float *F[3];
        for (int q = 0; q < 3; ++q) F[q] = data(plhs[q] = singlelike(first));
        level::finishlevel(data(prhs[0]), data(prhs[1]), data(prhs[2]), g, f, affine, P + kT,
                           threads, F[0], F[1], F[2]);
    }
    if (!done) fail("flowlevel:memory", "Out of memory for the level's temporaries.");
}
