// The solver's sweeps shared among threads (level/solve.cpp, wavefront.cpp)
// against relaxsweep and the plain reference.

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

#include "levelwork.h"
#include "solverproblem.h"
#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// ---- the solver's sweeps shared among threads -------------------------------

// Thread counts of the solve: 0 stands for one per processor.
constexpr int kSolveThreads[] = {1, 2, 7, 0, 1024};
// level::relaxlevel on p's arrays; the sweeps it ran.
int64_t relaxlevel(SolverProblem &p, const level::Grid &g, double cap, int threads,
                   level::Lanes lanes)
{
    const float *J[9];
    for (int q = 0; q < 9; ++q) J[q] = p.J[q].data();
    int64_t ran = -1;
    EXPECT_TRUE(level::relaxlevel(J, p.f[0].data(), p.f[1].data(), p.f[2].data(), g, cap, p.alpha,
                                  p.omega, threadsof(threads), p.d[0].data(), p.d[1].data(),
                                  p.d[2].data(), &ran, lanes));
    return ran;
}
// Extents from 1 up, different on every axis, thin axes in every place, rows
// of the lane paths (longer than 8 and 16) and not, row counts below, at and
// off multiples of 4 and 8 (left-over rows visited voxel by voxel), more
// blocks of rows than threads and fewer.
const level::Grid kSolveGrids[] = {
    {1, 1, 1},  {1, 7, 5},   {2, 1, 9},   {3, 2, 1},   {9, 8, 4},   {17, 3, 6},  {17, 9, 5},
    {20, 23, 7}, {33, 64, 3}, {40, 17, 11}, {64, 41, 9}, {100, 2, 13}, {25, 130, 2}, {18, 1, 40}};

// Sweeps that never meet the stop test (non-finite values in the coefficients
// and the field make every mean NaN; without them, changes far above 0.001)
// give relaxsweep's increments after as many sweeps, and that count.
TEST(FlowLevelSolve, SameIncrementsAsRelaxsweepForAnyThreadCount)
{
    std::mt19937 rng(30);
    const RelaxPath paths[] = {RelaxPath::Plain, RelaxPath::Sse2, RelaxPath::Avx2};
    int trial = 0;
    for (const level::Grid &g : kSolveGrids)
        for (int variant = 0; variant < 3; ++variant, ++trial) {
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SolverProblem start(n);
            start.randomize(rng, variant == 0 ? 0.02 : 0.0);
            if (variant == 1)
                for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
                    for (float &x : start.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
            if (variant != 2)
                for (auto &d : start.d) d.assign(n, 0.0f);
            start.alpha = variant == 1 ? 1.0 / 3.0 : 0.5;
            start.omega = variant == 2 ? 0.7 : 1.6;
            const int cap = 3 + variant;
            // relaxsweep on any of its paths: they give the same bits.
            SolverProblem expected = start;
            const RelaxPath path = paths[trial % 3];
            relaxsweeppath(path, kPlatformChangeSum, expected.J[0].data(), expected.J[1].data(),
                           expected.J[2].data(), expected.J[3].data(), expected.J[4].data(),
                           expected.J[5].data(), expected.J[6].data(), expected.J[7].data(),
                           expected.J[8].data(), expected.f[0].data(), expected.f[1].data(),
                           expected.f[2].data(), cap, expected.alpha, expected.d[0].data(),
                           expected.d[1].data(), expected.d[2].data(), expected.omega, g.n1, g.n2,
                           g.n3);
            for (int threads : kSolveThreads)
                for (level::Lanes lanes : {level::Lanes::Best, level::Lanes::Baseline}) {
                    SolverProblem got = start;
                    EXPECT_EQ(relaxlevel(got, g, cap, threads, lanes), cap) << describe(g, threads, lanes);
                    ASSERT_TRUE(sameincrements(got, expected))
                        << describe(g, threads, lanes) << ", variant " << variant << ", against "
                        << (path == RelaxPath::Plain ? "plain" : path == RelaxPath::Sse2 ? "sse2" : "avx2");
                }
        }
}

// Voxels that do not see each other (alpha 0; J11 = J22 = J33 = 1, omega =
// 1/2): m of the 1000 move, du halving its distance to 1 every sweep
// (J14 = -1), so sweep k changes each of them by exactly 2^-k and the mean is
// m 2^-k / 1000 in double, the other voxels staying at 0. The solve stops
// after the first sweep whose mean is below 0.001, the first k with m < 2^k
// (m = 512: sweep 9's mean is 0.001 itself, not below), or at the cap, with
// the plain reference's increments.
TEST(FlowLevelSolve, StopsAfterTheFirstSweepWhoseMeanChangeIsBelowTheThreshold)
{
    struct Case {
        int moving;
        double cap;
        int64_t sweeps;
        bool nan;  // one J14 NaN: every mean NaN, which never stops the solve
    };
    const Case cases[] = {
        {1000, 100, 10, false}, {513, 100, 10, false}, {512, 100, 10, false},
        {511, 100, 9, false},   {1, 100, 1, false},    {1000, 5, 5, false},
        {1000, 2.5, 3, false},  {1000, 0, 0, false},   {1000, std::nan(""), 0, false},
        {1000, 30, 30, true},
    };
    // Two slices, and ten (a sweep then starts behind the one before once
    // that one's total has passed the threshold).
    for (const level::Grid &g : {level::Grid{25, 20, 2}, level::Grid{10, 10, 10}}) {
        for (const Case &c : cases) {
            const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
            SCOPED_TRACE(std::to_string(c.moving) + " moving, cap " + std::to_string(c.cap) + ", " +
                         std::to_string(g.n3) + " slices");
            SolverProblem start(n);
            for (int q : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33}) start.J[q].assign(n, 1.0f);
            for (size_t i = 0; i < n; ++i)  // spread over the rows and slices
                if ((i * 7) % n < static_cast<size_t>(c.moving)) start.J[SolverProblem::J14][i] = -1.0f;
            if (c.nan) start.J[SolverProblem::J14][n / 3] = kNaN;
            start.alpha = 0;
            start.omega = 0.5;
            SolverProblem expected = start;
            ASSERT_EQ(expected.runreferencelevel(c.cap, g.n1, g.n2, g.n3), c.sweeps);
            for (int threads : kSolveThreads) {
                SolverProblem got = start;
                EXPECT_EQ(relaxlevel(got, g, c.cap, threads, level::Lanes::Best), c.sweeps)
                    << threadsof(threads) << " threads";
                EXPECT_TRUE(sameincrements(got, expected)) << threadsof(threads) << " threads";
            }
        }
    }
}

// On voxels that do see each other: right-hand sides scaled so that the
// first sweep's mean, as the plain reference sums it, lies just below 0.001
// for one scale and just above for the next float. The solve stops after one
// sweep or runs on exactly as the reference does, for any thread count.
TEST(FlowLevelSolve, StopsAsThePlainReferenceWhereTheMeanIsWithinRoundingOfTheThreshold)
{
    const level::Grid grids[] = {{21, 9, 2}, {40, 19, 3}, {18, 33, 2}};
    for (unsigned seed = 0; seed < 3; ++seed) {
        const level::Grid g = grids[seed];
        const size_t n = static_cast<size_t>(g.n1) * g.n2 * g.n3;
        std::mt19937 rng(31 + seed);
        SolverProblem base(n);
        base.randomize(rng, 0.0);
        for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
            for (float &x : base.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
        for (auto &f : base.f) f.assign(n, 0.0f);
        for (auto &d : base.d) d.assign(n, 0.0f);
        const auto scaled = [&](float s) {
            SolverProblem q = base;
            for (int c : {SolverProblem::J14, SolverProblem::J24, SolverProblem::J34})
                for (float &x : q.J[c]) x *= s;
            return q;
        };
        const auto stopsafterone = [&](float s) {
            SolverProblem q = scaled(s);
            return q.runreferencelevel(2, g.n1, g.n2, g.n3) == 1;
        };
        // From zero the first sweep's increments are linear in the right-hand
        // side but for rounding: aim at the scale of a mean of 0.001, then
        // step float by float to where the reference's answer changes.
        SolverProblem one = base;
        std::vector<double> rows(static_cast<size_t>(g.n2) * g.n3);
        one.runreferencelevel(1, g.n1, g.n2, g.n3, rows.data());
        double total = 0;
        for (double r : rows) total += r;
        float lo = static_cast<float>(0.001 / (total / static_cast<double>(n)));
        const bool below = stopsafterone(lo);
        const float toward = below ? 2.0f * lo : 0.0f;
        for (int step = 0; stopsafterone(std::nextafter(lo, toward)) == below; ++step) {
            ASSERT_LT(step, 1000) << "no change of answer near scale " << lo;
            lo = std::nextafter(lo, toward);
        }
        float hi = std::nextafter(lo, toward);
        if (!below) std::swap(lo, hi);
        for (float s : {lo, hi}) {
            const SolverProblem start = scaled(s);
            SolverProblem expected = start;
            const int64_t sweeps = expected.runreferencelevel(4, g.n1, g.n2, g.n3);
            EXPECT_EQ(sweeps == 1, s == lo);
            for (int threads : kSolveThreads) {
                SolverProblem got = start;
                EXPECT_EQ(relaxlevel(got, g, 4, threads, level::Lanes::Best), sweeps)
                    << describe(g, threads, level::Lanes::Best) << ", scale " << s;
                EXPECT_TRUE(sameincrements(got, expected))
                    << describe(g, threads, level::Lanes::Best) << ", scale " << s;
            }
        }
    }
}

}  // namespace
