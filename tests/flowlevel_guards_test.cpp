// The level kernels called directly on arrays that end (or start) at a guard
// page: no read or write leaves an array, and the module's bits, on either
// path of the loops.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guardedarray.h"
#include "levelwork.h"
#include "solverproblem.h"
#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// The grids the guard-page tests run on: thin axes everywhere, 2-D, one
// voxel wide; the wide set has 8x9x7, a vector's width or more on every
// axis, in place of 3x3x3.
const std::vector<std::vector<int>> kGuardGrids = {{5, 4, 3}, {1, 7, 6}, {16, 3, 2}, {7, 6, 1},
                                                   {2, 2, 2}, {1, 1, 9}, {33, 2, 5}, {3, 3, 3}};
const std::vector<std::vector<int>> kGuardGridsWide = {{5, 4, 3}, {1, 7, 6}, {16, 3, 2}, {7, 6, 1},
                                                       {2, 2, 2}, {1, 1, 9}, {33, 2, 5}, {8, 9, 7}};

// ---- the kernel on guarded arrays -----------------------------------------

// The kernel's specifications of a call with p, as the entry point makes them.
level::WarpSpec warpspec(const Params &p)
{
    // The tests compare bits, so a spec has to carry the same values and roundings as the module's
    // own call. Of the copied members, factor is cast to float here, while the twelve entries of T
    // and the three of window are copied as they are. The mask is not set here: the measure's test
    // points it at its guarded copy after this call.
    level::WarpSpec spec;
    spec.f = static_cast<float>(p.factor);
    spec.affine = p.affine;
    std::copy(p.T, p.T + 12, spec.T);
    spec.correct = p.correct;
    spec.local = p.local;
    std::copy(p.window, p.window + 3, spec.window);
    // The kernel's tau is the parameter called shrink on the module's side.
    spec.tau = p.shrink;
    return spec;
}

level::TensorSpec tensorspec(const Params &p)
{
    level::TensorSpec tensor;
    tensor.robust = p.robust;
    // The division comes first and only its quotient is narrowed to float. Narrowing epsilon
    // before dividing could change the last bit, and then the bit comparisons would fail. The
    // rigid step's call below forms the same value the same way.
    tensor.inveps = static_cast<float>(1 / p.epsilon);
    tensor.gain = static_cast<float>(p.gain);
    tensor.rho = p.rho;
    return tensor;
}

// The kernel called directly on inputs and outputs that end (or start) at a
// guard page gives the module's bits: no read or write leaves an array.
TEST(FlowLevelKernel, NoAccessOutsideTheArrays)
{
    // A fixed seed makes every run draw the same sequence. The generator is shared by all the
    // cases, so adding, removing or reordering cases changes the data of those that follow.
    std::mt19937 rng(20);
    const std::vector<std::vector<int>> &grids = kGuardGrids;
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart})
            for (int config = 0; config < 4; ++config) {
                // Config 0 is a warp and the other three are tensors. 0 and 1 are local, with
                // windows of 2.4 and 5.2; 2 drops the correction and adds a global motion; 3 keeps
                // the correction and sets rho to 7.
                const Level l = randomlevel(rng, n[0], n[1], n[2]);
                Params p;
                // Three threads are more than the last axis of some grids has slices, such as
                // 16x3x2 and 7x6x1.
                p.threads = 3;
                p.what = config == 0 ? kWarp : kTensor;
                p.local = config < 2;
                p.window[0] = p.window[1] = p.window[2] = config == 1 ? 5.2 : 2.4;
                p.correct = config != 2;
                p.affine = config == 2;
                if (config == 2) p.T[9] = 0.6;
                p.rho = config == 3 ? 7 : 1;
                SCOPED_TRACE(describe(l, p) + (flush == GuardedArray::AtEnd ? ", at the end"
                                                                           : ", at the start"));
                // The expected bits come from the module, run on the level's ordinary arrays with
                // the same parameters; the guarded copies below are made from those same arrays.
                const Result want = run(l, p);
                const size_t size = l.size();
                // The arrays are held through pointers, so when a vector grows only the pointers
                // move and an address taken from data() stays valid.
                std::vector<std::unique_ptr<GuardedArray>> in, out;
                // This order fixes the indices used in the calls below: in[0] is B, in[1] is A,
                // and in[2] to in[4] are u, v and w.
                for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) {
                    in.push_back(std::make_unique<GuardedArray>(size, flush));
                    // A failed ASSERT returns from the test, so assign is not reached on an array
                    // that could not be set up.
                    ASSERT_TRUE(in.back()->ok());
                    in.back()->assign(x->data());
                }
                // A warp has three outputs and a tensor nine. Nothing is copied into them, so the
                // comparison at the end also needs the kernel to have written every voxel.
                for (int q = 0; q < (p.what == kWarp ? 3 : 9); ++q) {
                    out.push_back(std::make_unique<GuardedArray>(size, flush));
                    ASSERT_TRUE(out.back()->ok());
                }
                const level::WarpSpec spec = warpspec(p);
                const level::Grid g{l.n1, l.n2, l.n3};
                // Every other case on the baseline build of the loops: the
                // module takes the widest, and both give the same bits.
                const level::Lanes lanes = (config + (flush == GuardedArray::AtEnd)) % 2
                                               ? level::Lanes::Baseline
                                               : level::Lanes::Best;
                double res = 0;
                bool done;
                if (p.what == kWarp) {
                    done = level::warplevel(in[0]->data(), in[1]->data(), in[2]->data(),
                                            in[3]->data(), in[4]->data(), g, spec, p.threads,
                                            out[0]->data(), out[1]->data(), out[2]->data(), &res,
                                            lanes);
                } else {
                    const level::TensorSpec tensor = tensorspec(p);
                    float *J[9];
                    // J[q] points at output q, so the loop that compares out[q] with
                    // want.fields[q] serves the warp and the tensor alike.
                    for (int q = 0; q < 9; ++q) J[q] = out[q]->data();
                    done = level::tensorlevel(in[0]->data(), in[1]->data(), in[2]->data(),
                                              in[3]->data(), in[4]->data(), g, spec, tensor,
                                              p.threads, J, &res, lanes);
                }
                ASSERT_TRUE(done);
                // This has to stop the test on a mismatch, because the loop below indexes
                // want.fields by the size of out.
                ASSERT_EQ(want.fields.size(), out.size());
                for (size_t q = 0; q < out.size(); ++q)
                    EXPECT_TRUE(samebits(out[q]->data(), want.fields[q].data(), size)) << "output " << q + 1;
                // Both kernels are handed &res, but it is compared for the tensor only.
                if (p.what != kWarp) {
                    EXPECT_TRUE(sameres(res, want.res));
                }
            }
}

// The measure's kernel on inputs (and a mask) that end or start at a guard
// page gives the module's bits, with and without a global motion, on the
// widest lanes and on the baseline's.
TEST(FlowLevelKernel, TheMeasureAccessesNothingOutsideTheArrays)
{
    std::mt19937 rng(23);
    const std::vector<std::vector<int>> &grids = kGuardGrids;
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart})
            for (int config = 0; config < 4; ++config) {
                const Level l = randomlevel(rng, n[0], n[1], n[2], 3.0);
                Params p;
                p.what = kAlign;
                p.threads = 3;
                // The low bit of config chooses the global motion and the high bit the lanes: 0
                // and 1 run on the widest without and with the motion, 2 and 3 on the baseline
                // likewise. Each of the four combinations thus meets both placements.
                p.affine = config % 2 == 1;
                if (p.affine) p.T[9] = 0.6;
                const level::Lanes lanes = config < 2 ? level::Lanes::Best : level::Lanes::Baseline;
                p.maskdims = l.dims;
                // About 70% of the voxels are kept, with a mask value of exactly 1 or 0. The draws
                // come from the same generator as the level, so the mask differs from case to
                // case.
                std::bernoulli_distribution in(0.7);
                for (size_t x = 0; x < l.size(); ++x) p.mask.push_back(in(rng) ? 1.0f : 0.0f);
                SCOPED_TRACE(describe(l, p) + (flush == GuardedArray::AtEnd ? ", at the end"
                                                                           : ", at the start"));
                const Result want = run(l, p);
                const size_t size = l.size();
                std::vector<std::unique_ptr<GuardedArray>> g;
                // The braced list in the loop below needs all its pointers to have one type. The
                // level is const and p is not, so the mask's address is taken through a const
                // reference to match the others.
                const Params &cp = p;
                for (const std::vector<float> *x : {&l.B, &l.A, &l.u, &l.v, &l.w, &cp.mask}) {
                    g.push_back(std::make_unique<GuardedArray>(size, flush));
                    ASSERT_TRUE(g.back()->ok());
                    g.back()->assign(x->data());
                }
                level::WarpSpec spec = warpspec(p);
                // This overrides what warpspec copied from p: the direct call to the measure runs
                // without the correction.
                spec.correct = false;
                // The spec holds only a pointer to the sixth guarded array, so g has to stay alive
                // until alignlevel returns.
                spec.mask = g[5]->data();
                double m = 0, scales[2];
                ASSERT_TRUE(level::alignlevel(g[0]->data(), g[1]->data(), g[2]->data(),
                                              g[3]->data(), g[4]->data(),
                                              level::Grid{l.n1, l.n2, l.n3}, spec, p.edge,
                                              p.axes, p.threads, &m, scales, lanes));
                // The module gives the measure as res and the two scales as rest, in that order.
                EXPECT_TRUE(sameres(m, want.res));
                ASSERT_EQ(want.rest.size(), 2u);
                EXPECT_TRUE(sameres(scales[0], want.rest[0]));
                EXPECT_TRUE(sameres(scales[1], want.rest[1]));
            }
}

// The solve's fifteen arrays against guard pages: its threads' rows, the
// lane blocks' last tiles (which reach past a block's rows unless nx + W - 1
// is a multiple of W) and the rows left over read and write nothing outside
// them, and give relaxsweep's bits.
TEST(FlowLevelKernel, SolveAccessesNothingOutsideTheArrays)
{
    std::mt19937 rng(22);
    // The first axis varies how the last tile fits. For W = 8, 17 gives 17 + 7 = 24, a multiple of
    // 8, so the tiles end with the rows, while 20 gives 27 and 23 gives 30, which are not
    // multiples.
    const level::Grid grids[] = {{20, 8, 2},  {23, 16, 2}, {14, 9, 3}, {9, 5, 3},
                                 {3, 4, 5},   {17, 33, 4}, {1030, 9, 2}};
    int trial = 0;
    for (const level::Grid &g : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            // The cast makes the whole product size_t arithmetic instead of int.
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SolverProblem start(n);
            start.randomize(rng, 0.0);
            start.alpha = 0.4;
            // The reference sweeps run on a copy. start keeps the values from before the solve,
            // and the guarded arrays of each thread count are filled from it.
            SolverProblem expected = start;
            // The two sweeps here must match the count given to relaxlevel below and the value
            // expected in ran.
            expected.run(kPlatformChangeSum, 2, g.n1, g.n2, g.n3);
            for (int threads : {1, 3}) {
                // trial counts across all grids and placements, and the loop over threads advances
                // it twice each time. One thread therefore always meets an even count and takes
                // the widest lanes, and three threads an odd one and take the baseline. Another
                // number of thread counts would change this pairing.
                const level::Lanes lanes = trial++ % 2 ? level::Lanes::Baseline : level::Lanes::Best;
                SCOPED_TRACE(describe(g, threads, lanes) +
                             (flush == GuardedArray::AtEnd ? ", at the end" : ", at the start"));
                // Made anew for each thread count, because the solve updates the increments in
                // place. Reusing them would start the second solve from the first one's result,
                // four sweeps in all against the expected two.
                std::vector<std::unique_ptr<GuardedArray>> a;
                // The order gives the indices used below: 0 to 8 are J, 9 to 11 are f, and 12 to
                // 14 are d, which is both input and output.
                for (const auto *v : {&start.J[0], &start.J[1], &start.J[2], &start.J[3], &start.J[4],
                                      &start.J[5], &start.J[6], &start.J[7], &start.J[8], &start.f[0],
                                      &start.f[1], &start.f[2], &start.d[0], &start.d[1], &start.d[2]}) {
                    a.push_back(std::make_unique<GuardedArray>(n, flush));
                    ASSERT_TRUE(a.back()->ok());
                    a.back()->assign(v->data());
                }
                const float *J[9];
                for (int q = 0; q < 9; ++q) J[q] = a[q]->data();
                int64_t ran = 0;
                ASSERT_TRUE(level::relaxlevel(J, a[9]->data(), a[10]->data(), a[11]->data(), g, 2,
                                              start.alpha, start.omega, threads, a[12]->data(),
                                              a[13]->data(), a[14]->data(), &ran, lanes));
                // Equal bits are expected only if both sides did the same number of sweeps, so a
                // solve that ended early is reported here as well.
                EXPECT_EQ(ran, 2);
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(samebits(a[12 + k]->data(), expected.d[k].data(), n)) << "increment " << k;
            }
        }
}

// The other kernel functions the same way: inputs and outputs against guard
// pages, the module's bits.
TEST(FlowLevelKernel, NoAccessOutsideTheArraysInTheOtherWork)
{
    std::mt19937 rng(21);
    const std::vector<std::vector<int>> &grids = kGuardGridsWide;
    using Guarded = std::unique_ptr<GuardedArray>;
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            SCOPED_TRACE(::testing::PrintToString(n) +
                         (flush == GuardedArray::AtEnd ? ", at the end" : ", at the start"));
            const Level l = randomlevel(rng, n[0], n[1], n[2]);
            const level::Grid g{l.n1, l.n2, l.n3};
            const size_t size = l.size();
            // At the start on the baseline build of the loops, at the end on
            // the widest (the module's): the same bits.
            const level::Lanes lanes =
                flush == GuardedArray::AtEnd ? level::Lanes::Best : level::Lanes::Baseline;
            const auto guarded = [&](const std::vector<float> &v) {
                Guarded a = std::make_unique<GuardedArray>(v.size(), flush);
                a->assign(v.data());
                return a;
            };
            // Arrays for outputs, with nothing copied in: a voxel the kernel failed to write would
            // show up as a difference in the bits.
            const auto empty = [&](size_t count) { return std::make_unique<GuardedArray>(count, flush); };
            // The length comes from the expected field, so the guarded array must hold at least
            // that many values.
            const auto same = [](const Guarded &a, const std::vector<float> &b) {
                return samebits(a->data(), b.data(), b.size());
            };
            // These five inputs are shared by every block below, and each block's expected result
            // is computed from l. A kernel that altered an input could therefore make a later
            // block fail.
            const Guarded B = guarded(l.B), A = guarded(l.A), u = guarded(l.u), v = guarded(l.v),
                          w = guarded(l.w);
            // Drops trailing axes of length 1 but keeps at least two axes, the shape expected of
            // the module's arrays: {2, 2, 1} becomes {2, 2}, and {3, 1, 1} becomes {3, 1}. A
            // leading 1, as in {1, 7, 6}, stays.
            const auto hostshape = [](std::vector<int> d) {
                while (d.size() > 2 && d.back() == 1) d.pop_back();
                return d;
            };
            Params p;
            p.threads = 3;

            // Reduced to about half, expanded to about 1.4 times.
            for (Op what : {kReduce, kExpand}) {
                p.what = what;
                // For 5x4x3 the reduced grid is 2x2x1 and the expanded one 7x6x5. The max keeps an
                // axis of one voxel at 1, where halving would give 0; expanding takes such an axis
                // to 2.
                for (int d = 0; d < 3; ++d) p.size[d] = what == kReduce ? std::max(1, n[d] / 2) : n[d] + 1 + n[d] / 3;
                const level::Grid m{int(p.size[0]), int(p.size[1]), int(p.size[2])};
                const size_t to = size_t(m.n1) * m.n2 * m.n3;
                std::vector<Array> in;
                // Reducing takes a single volume, whereas expanding takes the three components of
                // the field together.
                if (what == kReduce) in.push_back(makesingle(l.dims, l.B));
                else for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                const Result want = call(in, p, hostshape({m.n1, m.n2, m.n3}));
                ASSERT_EQ(want.fields.size(), what == kReduce ? 1u : 3u);
                // Three outputs are made in either case; a reduction fills only the first, and the
                // loop over want.fields compares only that one.
                Guarded o[3] = {empty(to), empty(to), empty(to)};
                if (what == kReduce) {
                    ASSERT_TRUE(level::reducelevel(B->data(), g, m, p.threads, o[0]->data(), lanes));
                } else {
                    ASSERT_TRUE(level::expandlevel(u->data(), v->data(), w->data(), g, m, p.threads,
                                                   o[0]->data(), o[1]->data(), o[2]->data()));
                }
                for (size_t q = 0; q < want.fields.size(); ++q)
                    EXPECT_TRUE(same(o[q], want.fields[q])) << opname(what) << ", output " << q + 1;
            }

            // A warp's increment: the tensor, then the solver on it.
            p = Params();
            // The assignment above restores every default, including the sizes left by the
            // reduction and expansion, so the thread count has to be set again.
            p.threads = 3;
            p.what = kStep;
            // The second axis gets a unit of its own, so the axes are not interchangeable in the
            // solve. The direct call passes the units as solve.r.
            p.units[1] = 2;
            {
                const Result want = run(l, p);
                ASSERT_EQ(want.fields.size(), 3u);
                const level::WarpSpec spec = warpspec(p);
                const level::TensorSpec tensor = tensorspec(p);
                std::vector<Guarded> J;
                float *Jp[9];
                for (int q = 0; q < 9; ++q) {
                    J.push_back(empty(size));
                    // The address is taken while J is still growing. It stays valid because J
                    // holds pointers to the arrays and not the arrays themselves.
                    Jp[q] = J.back()->data();
                }
                double res = 0, extent[4];
                // Must come before solvelevel, which reads the nine arrays filled here. The
                // residual compared at the end of the block is also this call's, not the solver's.
                ASSERT_TRUE(level::tensorlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                               g, spec, tensor, p.threads, Jp, &res, lanes));
                level::SolveSpec solve;
                solve.sweeps = p.sweeps;
                solve.alpha = p.alpha;
                solve.omega = p.omega;
                solve.scaled = true;
                for (int d = 0; d < 3; ++d) solve.r[d] = static_cast<float>(p.units[d]);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                ASSERT_TRUE(level::solvelevel(Jp, u->data(), v->data(), w->data(), g, solve, 1,
                                              p.threads, o[0]->data(), o[1]->data(), o[2]->data(),
                                              extent));
                // The last entry of extent is the number of sweeps done. It is checked as a range
                // because the solver may stop before p.sweeps; the other three entries are not
                // checked.
                EXPECT_TRUE(extent[3] >= 1 && extent[3] <= p.sweeps) << extent[3] << " sweeps";
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "increment " << q + 1;
                EXPECT_TRUE(sameres(res, want.res));
            }

            // The field returned, through the map; the normalisation; the
            // smoothing; the noise estimate.
            p = Params();
            p.threads = 3;
            p.what = kFinish;
            p.affine = true;
            p.T[0] = 0.9;
            p.T[10] = 0.7;
            {
                std::vector<Array> in;
                for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(makesingle(l.dims, *x));
                const Result want = call(in, p, l.dims);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                // No status is tested here, so the comparison of the three fields is the whole
                // check.
                level::finishlevel(u->data(), v->data(), w->data(), g, 1, true, p.T, p.threads,
                                   o[0]->data(), o[1]->data(), o[2]->data());
                for (int q = 0; q < 3; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "field " << q + 1;
            }
            // Only the operation changes: the thread count and the map carry over from the block
            // above, and normaliselevel itself takes no map.
            p.what = kNormalise;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                in.push_back(makesingle(l.dims, l.A));
                const Result want = call(in, p, l.dims);
                Guarded o[2] = {empty(size), empty(size)};
                double scaling[2];
                ASSERT_TRUE(level::normaliselevel(B->data(), A->data(), g, p.threads, o[0]->data(),
                                                  o[1]->data(), scaling));
                for (int q = 0; q < 2; ++q) EXPECT_TRUE(same(o[q], want.fields[q])) << "normalised " << q + 1;
                // The same scaling of one volume on its own.
                Guarded one = empty(size);
                // Needs the scaling pair that normaliselevel has just filled in. Applied to A
                // alone, the pair must reproduce the second normalised volume bit for bit. The
                // volume is passed as a plain count of voxels, without its grid.
                level::scalelevel(A->data(), static_cast<int64_t>(size), scaling[0], scaling[1],
                                  p.threads, one->data());
                EXPECT_TRUE(same(one, want.fields[1])) << "scaled alone";
            }
            p.what = kSmooth;
            p.sigma = 1.7;
            {
                std::vector<Array> in;
                in.push_back(makesingle(l.dims, l.B));
                const Result want = call(in, p, l.dims);
                Guarded o = empty(size);
                ASSERT_TRUE(level::smoothlevel(B->data(), g, p.sigma, p.threads, o->data(), lanes));
                EXPECT_TRUE(same(o, want.fields[0])) << "smoothed";
                // The noise estimate reuses the same input B, with the floor set to 0 for the
                // module and the direct call alike.
                p.what = kNoise;
                p.floor = 0;
                const Result noise = call(in, p, l.dims);
                double fine[2];
                ASSERT_TRUE(level::noiselevel(B->data(), g, p.floor, p.threads, fine, lanes));
                // The module returns the first of the two numbers as res and the second as the
                // only entry of rest.
                EXPECT_TRUE(sameres(fine[0], noise.res));
                ASSERT_EQ(noise.rest.size(), 1u);
                EXPECT_TRUE(sameres(fine[1], noise.rest[0]));
            }
            // A rigid step's normal equations.
            p = Params();
            p.threads = 3;
            p.what = kRigid;
            p.affine = true;
            p.T[9] = 0.3;
            // Dividing by 2.0 keeps the half: an axis of 5 has its centre at 2.5, where integer
            // division would give 2.
            for (int d = 0; d < 3; ++d) p.centre[d] = n[d] / 2.0;
            p.spacing[0] = 1.5;
            {
                const Result want = run(l, p);
                // H has 36 entries and b has 6, 42 numbers in all. The first is returned as res,
                // which leaves 41 in rest.
                ASSERT_EQ(want.rest.size(), 41u);
                const level::WarpSpec spec = warpspec(p);
                double H[36], b[6];
                ASSERT_TRUE(level::rigidlevel(B->data(), A->data(), u->data(), v->data(), w->data(),
                                              g, spec, static_cast<float>(1 / p.epsilon), p.spacing,
                                              p.centre, p.threads, H, b, lanes));
                EXPECT_TRUE(sameres(H[0], want.res));
                // The indices are shifted by one because H[0] is in res: H[1] is rest[0] and H[35]
                // is rest[34]. The six entries of b follow, from rest[35] to rest[40].
                for (int q = 1; q < 36; ++q) EXPECT_TRUE(sameres(H[q], want.rest[q - 1])) << "H " << q + 1;
                for (int q = 0; q < 6; ++q) EXPECT_TRUE(sameres(b[q], want.rest[35 + q])) << "b " << q + 1;
            }
        }
}

// The descriptor (on its own grid and reduced), the inverse of a field and a
// resampling through a map the same way: inputs and outputs against guard
// pages, the module's bits, the descriptor on either path of its loops.
TEST(FlowLevelKernel, NoAccessOutsideTheArraysInTheDescriptorInverseAndResampling)
{
    const std::vector<std::vector<int>> &grids = kGuardGridsWide;
    using Guarded = std::unique_ptr<GuardedArray>;
    for (const std::vector<int> &n : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            SCOPED_TRACE(::testing::PrintToString(n) +
                         (flush == GuardedArray::AtEnd ? ", at the end" : ", at the start"));
            // The first three arrays serve as the field's components and the fourth as the volume
            // to describe and resample.
            const std::vector<std::vector<float>> d = smoothfield(n);
            const level::Grid g{n[0], n[1], n[2]};
            const size_t size = d[0].size();
            // The module gets a grid one voxel deep as a 2-D array: 7x6x1 is passed as {7, 6}. The
            // kernels still take all three sizes through g.
            const std::vector<int> dims = n[2] > 1 ? n : std::vector<int>{n[0], n[1]};
            const level::Lanes lanes =
                flush == GuardedArray::AtEnd ? level::Lanes::Best : level::Lanes::Baseline;
            const auto guarded = [&](const std::vector<float> &v) {
                Guarded a = std::make_unique<GuardedArray>(v.size(), flush);
                a->assign(v.data());
                return a;
            };
            const auto empty = [&](size_t count) { return std::make_unique<GuardedArray>(count, flush); };
            const Guarded V = guarded(d[3]), u = guarded(d[0]), v = guarded(d[1]), w = guarded(d[2]);
            // Each axis is halved but never falls below 1: 5x4x3 becomes 2x2x1, and 1x1x9 becomes
            // 1x1x4.
            const level::Grid half{std::max(1, n[0] / 2), std::max(1, n[1] / 2), std::max(1, n[2] / 2)};
            for (const level::Grid &to : {g, half}) {
                Params p;
                p.what = kDescribe;
                p.threads = 3;
                p.sigma = 1.2;
                p.floor = 0.01;
                p.size[0] = to.n1;
                p.size[1] = to.n2;
                p.size[2] = to.n3;
                // Twelve values per voxel, on a fourth axis. That axis is last, so a grid one
                // voxel deep leaves no trailing 1 to drop. On 5x4x3 the output holds 60 * 12 = 720
                // values.
                const Result want = call(arrayof(makesingle(dims, d[3])), p, {to.n1, to.n2, to.n3, 12});
                ASSERT_EQ(want.fields.size(), 1u);
                Guarded D = empty(want.fields[0].size());
                ASSERT_TRUE(level::describelevel(V->data(), g, p.sigma, p.floor, to, p.threads,
                                                 D->data(), lanes));
                EXPECT_TRUE(samebits(D->data(), want.fields[0].data(), want.fields[0].size()))
                    << "descriptor on " << to.n1 << " x " << to.n2 << " x " << to.n3;
            }
            {
                Params p;
                p.what = kInvert;
                p.threads = 3;
                std::vector<Array> in;
                for (int q = 0; q < 3; ++q) in.push_back(makesingle(dims, d[q]));
                const Result want = call(in, p, dims);
                ASSERT_EQ(want.fields.size(), 3u);
                Guarded o[3] = {empty(size), empty(size), empty(size)};
                double report[2];
                // The iteration limit and the tolerance are the defaults of Params, the same ones
                // the module is given, so both should stop at the same point.
                ASSERT_TRUE(level::invertlevel(u->data(), v->data(), w->data(), g, p.iterations,
                                               p.tolerance, p.threads, o[0]->data(), o[1]->data(),
                                               o[2]->data(), report));
                for (int q = 0; q < 3; ++q)
                    EXPECT_TRUE(samebits(o[q]->data(), want.fields[q].data(), size)) << "inverse " << q + 1;
                EXPECT_TRUE(sameres(report[0], want.res));
            }
            {
                Params p;
                p.what = kResample;
                p.threads = 3;
                p.affine = true;
                // None of the twelve entries is zero, so no term of the map drops out of the
                // arithmetic.
                const double T[12] = {0.9, 0.2, -0.1, -0.15, 1.1, 0.05, 0.08, -0.1, 0.95, 0.5, -0.3, 0.25};
                std::copy(T, T + 12, p.T);
                // The output grid is longer than the input on the first axis and, from three
                // voxels up, shorter on the second: 5x4x3 is resampled onto 7x3x3. Mixing up the
                // two grids would therefore show.
                const level::Grid to{n[0] + 2, n[1] / 2 + 1, n[2]};
                p.size[0] = to.n1;
                p.size[1] = to.n2;
                p.size[2] = to.n3;
                // The same trimming as hostshape in the test above: input 7x6x1 gives a grid of
                // 9x4x1, and the module is asked for {9, 4}.
                std::vector<int> shape{to.n1, to.n2, to.n3};
                while (shape.size() > 2 && shape.back() == 1) shape.pop_back();
                const Result want = call(arrayof(makesingle(dims, d[3])), p, shape);
                ASSERT_EQ(want.fields.size(), 1u);
                Guarded R = empty(want.fields[0].size());
                // The literal true stands where the module is given p.affine, and p.T is the same
                // map on both sides. No lanes are passed to this kernel.
                ASSERT_TRUE(level::resamplelevel(V->data(), g, true, p.T, to, p.threads, R->data()));
                EXPECT_TRUE(samebits(R->data(), want.fields[0].data(), want.fields[0].size()))
                    << "resampled";
            }
        }
}

}  // namespace
