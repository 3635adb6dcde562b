// The same bits for any thread count, operation by operation, and the thread
// layer under them (level/parallel.cpp; under ThreadSanitizer too).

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

#include "parallel.h"
#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// ---- the same bits for every thread count ---------------------------------

// Grids whose blocks of slices (about 2^15 voxels each) split unevenly, planes
// larger than a block, thin axes (1, 2 or 3) in every place, one slice (2-D),
// and a different extent on every axis.
const std::vector<std::vector<int>> kThreadGrids = {
    {40, 30, 60}, {200, 170, 3}, {9, 11, 700}, {1, 50, 700}, {2, 33, 530}, {3, 29, 400},
    {37, 1, 900}, {31, 2, 600},  {30, 3, 400}, {20, 30, 2},  {190, 180, 1}, {1, 1, 300}};

// Compares each run with the one-thread run of the same level, so a failure means the bits depend
// on the thread count, not that the values are wrong. p is taken by value, so the caller's thread
// count stays as it was.
void expectsamebitsforanythreadcount(Params p, unsigned seed,
                                     const std::vector<std::vector<int>> &grids = kThreadGrids,
                                     bool wide = false)
{
    // One generator serves the whole list, so a grid's data depend on the seed and on the grids
    // before it. Adding or reordering grids changes the levels of those that follow.
    std::mt19937 rng(seed);
    for (const std::vector<int> &n : grids) {
        const Level l = randomlevel(rng, n[0], n[1], n[2], 1.5, wide);
        p.threads = 1;
        SCOPED_TRACE(describe(l, p));
        const Result one = run(l, p);
        // A failed reference would make each comparison below fail too. HasFailure covers the
        // whole test so far, so a mismatch on one grid also ends the helper at the next grid,
        // after its reference run.
        if (::testing::Test::HasFailure()) return;
        for (int threads : kThreadCounts) {
            p.threads = threads;
            EXPECT_TRUE(sameresult(run(l, p), one)) << threads << " threads";
        }
    }
}

TEST(FlowLevelThreads, TensorIsTheSameForAnyThreadCount)
{
    Params p;  // correction, robust weights, rho 2
    expectsamebitsforanythreadcount(p, 10);
}

TEST(FlowLevelThreads, TensorWithTheMapAndLocalMatchingIsTheSameForAnyThreadCount)
{
    Params p;
    p.correct = false;
    p.robust = false;
    p.rho = 1.3;
    p.local = true;
    // A block is floor(window / 2.5) voxels, and at least 1: 6.1 gives 2, 2 gives 0.8 and so 1,
    // and 9.7 gives 3.88 and so 3.
    p.window[0] = 6.1;  // blocks of 2 voxels along the rows
    p.window[1] = 2;    // none along the columns
    p.window[2] = 9.7;  // of 3 along the slices
    p.affine = true;
    // T is stored by columns, three numbers each, so the last three are the shift: 0.4 along the
    // rows, -0.3 along the columns and 0.6 along the slices.
    const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
    std::copy(T, T + 12, p.T);
    expectsamebitsforanythreadcount(p, 11);
}

TEST(FlowLevelThreads, WarpWithLocalMatchingIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = kWarp;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 12.5;  // blocks of 5
    p.shrink = 0.3;
    // The factor scales the field, so a negative one warps against it.
    p.factor = -0.7;
    expectsamebitsforanythreadcount(p, 12);
}

TEST(FlowLevelThreads, ResidualIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = kResidual;
    p.local = true;
    p.window[0] = p.window[1] = p.window[2] = 1;  // the fit on the grid itself
    expectsamebitsforanythreadcount(p, 13);
    // Seven and ten blocks of residuals over twelve decades, whose sum in
    // any other order than the blocks' differs in its last bits.
    p.local = false;
    p.correct = false;
    // 16 x 8 x 1600 is 204800 voxels, 6.25 times 2^15, hence seven blocks; 1 x 3 x 100000 is
    // 300000 voxels, 9.16 times, hence ten. The last argument asks for the wide range of values.
    expectsamebitsforanythreadcount(p, 14, {{16, 8, 1600}, {1, 3, 100000}, {40, 30, 60}}, true);
}

TEST(FlowLevelThreads, WideIntegrationIsTheSameForAnyThreadCount)
{
    Params p;
    p.rho = 12;  // 73 taps: wider than the short axes
    p.robust = false;
    // The extents 1, 3, 29 and 37 are all shorter than the 73 taps, while 170, 200, 400 and 900
    // are longer, so both cases are met.
    expectsamebitsforanythreadcount(p, 15, {{3, 29, 400}, {37, 1, 900}, {200, 170, 3}});
}

TEST(FlowLevelThreads, TheMeasureIsTheSameForAnyThreadCount)
{
    Params p;
    p.what = kAlign;
    expectsamebitsforanythreadcount(p, 17);
    // With a global motion, and over twelve decades, where the sums' order
    // shows in their last bits.
    p.affine = true;
    const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
    std::copy(T, T + 12, p.T);
    p.edge = 0.3;
    expectsamebitsforanythreadcount(p, 18, {{16, 8, 1600}, {1, 3, 100000}, {40, 30, 60}}, true);
}


// The pyramid's reduction and the field's expansion, a warp's increment (with
// cubic voxels and others), the field returned, the normalisation (of single
// and double volumes), the smoothing and the noise estimate.
TEST(FlowLevelThreads, TheOtherWorkIsTheSameForAnyThreadCount)
{
    std::mt19937 rng(16);
    // MATLAB arrays carry no trailing dimension of 1 past the second: {190, 180, 1} becomes {190,
    // 180}, while {1, 50, 700} keeps its leading 1.
    const auto hostshape = [](std::vector<int> d) {
        while (d.size() > 2 && d.back() == 1) d.pop_back();
        return d;
    };
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {1, 50, 700}, {37, 1, 900},
                                      {190, 180, 1}, {9, 11, 700}, {3, 29, 400}}) {
        const Level l = randomlevel(rng, n[0], n[1], n[2]);
        const auto single = [&](const std::vector<float> &v) { return makesingle(l.dims, v); };
        // Makes a volume of class double, not one doubled. The small term growing with the index
        // is mostly lost in single precision, so the values are not just singles stored as
        // doubles.
        const auto twice = [&](const std::vector<float> &v) {
            Array a = makearray(mxDOUBLE_CLASS, l.dims);
            double *d = static_cast<double *>(mxGetData(a.get()));
            for (size_t i = 0; i < v.size(); ++i) d[i] = double(v[i]) * 1000 + 1e-9 * double(i);
            return a;
        };
        // The inputs are built by a function when the case runs. The lambdas hold l, single and
        // twice by reference, which works because ops lives no longer than they do, within one
        // pass of the grid loop. The Params are copied, so p can be changed for the next case once
        // a case is pushed.
        struct Case {
            const char *name;
            Params p;
            std::function<std::vector<Array>()> arrays;
            std::vector<int> shape;
        };
        std::vector<Case> ops;
        Params p;
        p.what = kReduce;
        // Three fifths of each extent, rounded down: 40, 30, 60 becomes 24, 18, 36. An axis of 1
        // would give 0, so it is held at 1.
        for (int d = 0; d < 3; ++d) p.size[d] = std::max(1, n[d] * 3 / 5);
        ops.push_back({"reduce", p, [&] { return std::vector<Array>{}; },
                       hostshape({int(p.size[0]), int(p.size[1]), int(p.size[2])})});
        ops.back().arrays = [&] {
            std::vector<Array> in;
            in.push_back(single(l.B));
            return in;
        };
        p.what = kExpand;
        // A third more, rounded down: 40 becomes 53 and 3 becomes 4, while an axis of 1 stays 1.
        for (int d = 0; d < 3; ++d) p.size[d] = n[d] + n[d] / 3;
        ops.push_back({"expand", p, [&] {
                           std::vector<Array> in;
                           for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(single(*x));
                           return in;
                       },
                       hostshape({int(p.size[0]), int(p.size[1]), int(p.size[2])})});
        // The inputs go by position: B, A, then the three components of the field.
        const auto level5 = [&] {
            std::vector<Array> in;
            for (const auto *x : {&l.B, &l.A, &l.u, &l.v, &l.w}) in.push_back(single(*x));
            return in;
        };
        p = Params();
        p.what = kStep;
        ops.push_back({"increment", p, level5, l.dims});
        p.units[0] = 1.5;
        p.units[2] = 2;
        p.local = true;
        p.window[0] = p.window[1] = p.window[2] = 6;
        ops.push_back({"increment, other voxels", p, level5, l.dims});
        // A fresh Params, so that the units, window and local matching of the increment do not
        // carry over.
        p = Params();
        p.what = kFinish;
        p.affine = true;
        const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03, 0.01, -0.02, 0.99, 0.4, -0.3, 0.6};
        std::copy(T, T + 12, p.T);
        ops.push_back({"field returned", p, [&] {
                           std::vector<Array> in;
                           for (const auto *x : {&l.u, &l.v, &l.w}) in.push_back(single(*x));
                           return in;
                       },
                       l.dims});
        p = Params();
        p.what = kNormalise;
        ops.push_back({"normalise", p, [&] {
                           std::vector<Array> in;
                           in.push_back(single(l.B));
                           in.push_back(single(l.A));
                           return in;
                       },
                       l.dims});
        ops.push_back({"normalise doubles", p, [&] {
                           std::vector<Array> in;
                           in.push_back(twice(l.B));
                           in.push_back(twice(l.A));
                           return in;
                       },
                       l.dims});
        p.what = kSmooth;
        p.sigma = 2.5;
        ops.push_back({"smooth", p, [&] {
                           std::vector<Array> in;
                           in.push_back(single(l.B));
                           return in;
                       },
                       l.dims});
        p.what = kNoise;
        p.floor = 0.01;
        // Takes the same single volume as the smoothing. The function is copied into the new Case
        // before push_back can move the elements, so reading ops.back() here is in order.
        ops.push_back({"noise", p, ops.back().arrays, l.dims});
        p = Params();
        p.what = kRigid;
        for (int d = 0; d < 3; ++d) {
            // The middle of the grid counted from 1: 40 voxels give 20.5, and a single one gives
            // 1.
            p.centre[d] = (n[d] + 1) / 2.0;
            p.spacing[d] = d == 2 ? 2 : 1;
        }
        ops.push_back({"rigid step", p, level5, l.dims});
        for (Case &op : ops) {
            SCOPED_TRACE(describe(l, op.p) + ", " + op.name);
            op.p.threads = 1;
            // Built once and shared by the runs at every thread count, so these differ in nothing
            // but the threads.
            std::vector<Array> in = op.arrays();
            Result one = call(in, op.p, op.shape);
            // The increment's result carries a time, which varies from run to run. It has to be
            // dropped from the reference and from each result compared with it.
            if (op.p.what == kStep) dropseconds(one);
            for (int threads : kThreadCounts) {
                op.p.threads = threads;
                Result r = call(in, op.p, op.shape);
                if (op.p.what == kStep) dropseconds(r);
                EXPECT_TRUE(sameresult(r, one)) << threads << " threads";
            }
        }
    }
}
TEST(FlowLevelThreads, InverseAndResamplingAreTheSameForAnyThreadCount)
{
    const double T[12] = {0.9, 0.2, -0.1, -0.15, 1.1, 0.05, 0.08, -0.1, 0.95, 2.5, -3, 1.25};
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {9, 11, 700}, {190, 180, 1}}) {
        SCOPED_TRACE(std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]));
        const std::vector<std::vector<float>> d = smoothfield(n);
        // Returns five lists when both calls succeed: the three inverted components, two numbers
        // about the iteration, and the resampled volume. After a raised error the list is shorter,
        // which the size assertions below catch before anything is indexed.
        const auto run = [&](int threads) {
            std::vector<std::vector<float>> out;
            std::vector<Array> arrays;
            for (int q = 0; q < 3; ++q) arrays.push_back(makesingle(n, d[q]));
            Named named;
            named.emplace_back("iterations", doubles({12}));
            named.emplace_back("tolerance", doubles({1e-4}));
            named.emplace_back("threads", doubles({double(threads)}));
            ModuleCall c = callop(4, "invert", std::move(arrays), std::move(named));
            EXPECT_FALSE(c.outcome.raised) << c.outcome.message;
            if (c.outcome.raised) return out;
            for (int q = 0; q < 4; ++q) {
                if (q < 3) {
                    out.push_back(c.outputs[q].values());
                    continue;
                }
                // The fourth output holds doubles, unlike the three fields. Its first two numbers
                // are narrowed to single to fit the lists that samebits compares.
                const double *r = static_cast<const double *>(mxGetData(c.outputs[q].get()));
                out.push_back({float(r[0]), float(r[1])});
            }
            std::vector<Array> one;
            one.push_back(makesingle(n, d[3]));
            Named rn;
            rn.emplace_back("map", doubles({T, T + 12}, {3, 4}));
            // The output grid differs from the input's along the first two axes: 40 x 30 x 60
            // gives 43 x 16 x 60.
            rn.emplace_back("size", doubles({double(n[0] + 3), double(n[1] / 2 + 1), double(n[2])}));
            rn.emplace_back("threads", doubles({double(threads)}));
            ModuleCall r = callop(1, "resample", std::move(one), std::move(rn));
            EXPECT_FALSE(r.outcome.raised) << r.outcome.message;
            if (!r.outcome.raised) out.push_back(r.outputs[0].values());
            return out;
        };
        const std::vector<std::vector<float>> one = run(1);
        ASSERT_EQ(one.size(), 5u);
        EXPECT_GE(one[3][0], 2);  // more than one iteration ran
        for (int threads : kThreadCounts) {
            const std::vector<std::vector<float>> r = run(threads);
            ASSERT_EQ(r.size(), one.size());
            for (size_t q = 0; q < r.size(); ++q)
                EXPECT_TRUE(samebits(r[q], one[q])) << threads << " threads, output " << q + 1;
        }
    }
}
// ---- the thread layer -------------------------------------------------------

// Set on the thread that calls parallelfor only.
thread_local bool oncaller = false;

// Each item counts its own runs, while two shared atomics record the highest worker number seen
// and the calls where worker 0 and the caller's thread do not coincide.
TEST(LevelThreads, EveryItemRunsOnceOnAWorkerBelowTheThreadsUsed)
{
    EXPECT_GE(level::cpucount(), 1);
    for (int threads : {-1, 0, 1, 2, 3, 8, 300})
        for (int items : {0, 1, 2, 7, 64, 1000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(items) + " items");
            // The counters start at zero. Atomics cannot be copied or moved, so the vector gets
            // its full size here and never grows.
            std::vector<std::atomic<int>> runs(static_cast<size_t>(items));
            std::atomic<int> highest{-1}, elsewhere{0};
            // Only the caller's copy of this thread-local flag becomes true; any other thread
            // reads its own, still false.
            oncaller = true;
            level::parallelfor(threads, items, [&](int item, int worker) {
                runs[static_cast<size_t>(item)].fetch_add(1);
                int seen = highest.load();
                // An atomic maximum: a failed exchange reloads seen, and the loop ends once the
                // worker is stored or a number at least as high is there.
                while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
                }
                // Counts both mistakes: worker 0 on another thread, and another worker number on
                // the caller's.
                if ((worker == 0) != oncaller) elsewhere.fetch_add(1);
            });
            oncaller = false;
            // Read straight after the call, so this also requires parallelfor to return only when
            // all items are done.
            for (int i = 0; i < items; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
            // Worker 0 is the caller's thread, and only it.
            EXPECT_EQ(elsewhere.load(), 0);
            // Threads used are capped by the items and by 256, and are at least 1: 300 threads on
            // 1000 items give 256, 8 on 2 give 2, and -1 gives 1. With no items the highest worker
            // must still be -1, hence the bound of 0 below.
            const int used = std::max(1, std::min({threads, items, 256}));
            EXPECT_LT(highest.load(), items ? used : 0);
        }
}

}  // namespace
