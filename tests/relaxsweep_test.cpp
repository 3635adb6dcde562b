/*
 * Checks the relaxation kernel against values worked out by hand on one or two voxels and against
 * a reference solver on random grids. A test fills a SolverProblem, copies or rebuilds it where it
 * needs a baseline, runs it and compares the increments d, which run overwrites in place. A solve
 * ends either at the sweep cap or once its mean change drops below 0.001. Many cases therefore
 * compare runs under different caps to tell which of the two ended the solve.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "solverproblem.h"
#include "variantgrid.h"

namespace {

constexpr ChangeSum kBothSums[] = {ChangeSum::Double, ChangeSum::Single};
// As a cap this leaves the mean test as the only thing that can end a run once it is sweeping.
constexpr double kInfCap = std::numeric_limits<double>::infinity();

// The single voxel of the worked example: J11 = J22 = J33 = 2, J14 = -2,
// J24 = 4, alpha = omega = 1. Each sweep takes du = 1 - 0.75^k, dv = -2 du.
SolverProblem singlevoxel()
{
    SolverProblem p(1);
    // Each diagonal comes to 2 + 6 alpha = 8. A lone voxel stands in for all six of its
    // neighbours, so 6/8 = 0.75 of the old increment carries over into the next sweep.
    p.J[SolverProblem::J11][0] = p.J[SolverProblem::J22][0] = p.J[SolverProblem::J33][0] = 2.0f;
    p.J[SolverProblem::J14][0] = -2.0f;
    p.J[SolverProblem::J24][0] = 4.0f;
    return p;
}

// 1 - 0.75^k in double: 3^k fits the mantissa for every k used here.
double afterSweeps(int k)
{
    double p = 1.0;
    for (int i = 0; i < k; ++i) p *= 0.75;
    return 1.0 - p;
}

// A sweep starts while the number already done is below the cap, so 2.5 allows a third sweep, and
// NaN, which fails every ordered comparison, allows none.
struct CapCase {
    double cap;
    int sweeps;  // that the single voxel runs
};

class SingleVoxelCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(SingleVoxelCap, RunsTheSweepsTheCapAllows)
{
    for (ChangeSum sum : kBothSums) {
        // Rebuilt for each sum, because run leaves its results in d and a second run would
        // continue from them.
        SolverProblem p = singlevoxel();
        p.run(sum, GetParam().cap, 1, 1, 1);
        const float du = static_cast<float>(afterSweeps(GetParam().sweeps));
        EXPECT_EQ(floatbits(p.d[0][0]), floatbits(du)) << p.d[0][0];
        // Subtracting from 0.0f keeps the zero-sweep cases positive: with du = 0, -2.0f * du would
        // be -0, whose bits differ from the untouched +0.
        EXPECT_EQ(floatbits(p.d[1][0]), floatbits(0.0f - 2.0f * du)) << p.d[1][0];
        EXPECT_EQ(floatbits(p.d[2][0]), floatbits(0.0f));
    }
}

// The mean change of sweep k is 0.25 * sqrt(5) * 0.75^(k-1): above 0.001 up to
// sweep 22, below it at sweep 23, where every larger cap stops.
INSTANTIATE_TEST_SUITE_P(
    Caps, SingleVoxelCap,
    ::testing::Values(CapCase{0, 0}, CapCase{-1, 0},
                      CapCase{std::numeric_limits<double>::quiet_NaN(), 0},
                      CapCase{-kInfCap, 0}, CapCase{1, 1}, CapCase{2, 2}, CapCase{2.5, 3},
                      CapCase{10, 10}, CapCase{22, 22}, CapCase{23, 23}, CapCase{100, 23},
                      CapCase{3e9, 23}, CapCase{kInfCap, 23}));

TEST(RelaxSweep, WorkedValuesOfTheSingleVoxel)
{
    SolverProblem p = singlevoxel();
    p.run(kPlatformChangeSum, 1, 1, 1, 1);
    EXPECT_EQ(p.d[0][0], 0.25f);
    EXPECT_EQ(p.d[1][0], -0.5f);
    p = singlevoxel();
    // The second sweep starts from du = 0.25 and gives (2 + 6 * 0.25) / 8 = 7/16; dv is -2 times
    // that.
    p.run(kPlatformChangeSum, 2, 1, 1, 1);
    EXPECT_EQ(p.d[0][0], 7.0f / 16.0f);
    EXPECT_EQ(p.d[1][0], -7.0f / 8.0f);
}

TEST(RelaxSweep, TwoVoxelsSeeTheFirstVoxelsNewIncrement)
{
    SolverProblem p(2);
    for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
        p.J[c] = {1.0f, 1.0f};
    p.J[SolverProblem::J14] = {-1.0f, 0.0f};
    p.run(kPlatformChangeSum, 1, 2, 1, 1);
    const float first = static_cast<float>(1.0 / 7.0);
    EXPECT_EQ(floatbits(p.d[0][0]), floatbits(first));
    // The second voxel has no right-hand side of its own. Its only nonzero neighbour is the first
    // voxel, so it gets first / 7, about 1/49. Had it read the first voxel's old increment, it
    // would have stayed 0.
    EXPECT_EQ(floatbits(p.d[0][1]), floatbits(static_cast<float>((1.0 / 7.0) * first)));
    for (int k : {1, 2})
        for (float x : p.d[k]) EXPECT_EQ(floatbits(x), floatbits(0.0f));
}

TEST(RelaxSweep, NoSweepLeavesStartingIncrementsBitForBit)
{
    std::mt19937 rng(7);
    for (double cap : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SolverProblem p(8);
        p.randomize(rng, 0.2);
        // The random increments include NaN, infinities and zeros of both signs, so even a rewrite
        // that only turned -0 into +0 would show up.
        const SolverProblem before = p;
        p.run(kPlatformChangeSum, cap, 2, 2, 2);
        EXPECT_TRUE(sameincrements(p, before)) << "cap " << cap;
    }
}

// Grids that visit nothing: with an infinite cap, a kernel that swept them at
// all would never stop (its mean would be 0/0), and one that indexed them
// would run far past these eight-element arrays.
TEST(RelaxSweep, GridsWithNoVisitableVoxelReturnAtOnce)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double nx, ny, nz;
    } grids[] = {
        {0, 2, 2},          {2, 0, 2},       {2, 2, 0},         {-3, 2, 2},
        {0.9, 2, 2},        {2, 2, -0.5},    {nan, 2, 2},       {2, kInfCap, 2},
        {2, 2, -kInfCap},   {3e9, 1, 1},     {1, 1, -3e9},      {65536, 65536, 1},
        {2, 1073741824, 1}, {2000, 2000, 2000}, {2147483647, 2147483647, 2147483647},
    };
    std::mt19937 rng(11);
    for (const auto &g : grids) {
        SolverProblem p(8);
        p.randomize(rng, 0.0);
        const SolverProblem before = p;
        p.run(kPlatformChangeSum, kInfCap, g.nx, g.ny, g.nz);
        EXPECT_TRUE(sameincrements(p, before)) << g.nx << " x " << g.ny << " x " << g.nz;
        const int64_t voxels = relaxgrid(g.nx, g.ny, g.nz).voxels;
        // Either an extent truncates to nothing, as 0.9 does, or the product is too large for an
        // int32_t: 2 x 1073741824 is 2^31, one more than INT32_MAX. Both kinds must leave the
        // increments alone.
        EXPECT_TRUE(voxels == 0 || voxels > INT32_MAX) << voxels;
    }
}

TEST(RelaxSweep, FractionalExtentsTruncateAndLaterElementsStayUntouched)
{
    std::mt19937 rng(3);
    SolverProblem p(40);
    p.randomize(rng, 0.0);
    for (float &x : p.J[SolverProblem::J11]) x = std::fabs(x) + 1.0f;
    const SolverProblem start = p;
    SolverProblem expected = p;
    // The extents truncate to 3 x 2 x 2 = 12 voxels, so 28 of the 40 elements lie past the grid.
    p.run(kPlatformChangeSum, 4, 3.9, 2.2, 2.7);
    expected.runreference(kPlatformChangeSum, 4, 3, 2, 2);
    EXPECT_TRUE(sameincrements(p, expected));
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(samebits(p.d[k].data() + 12, start.d[k].data() + 12, 28));
        // Guards against a vacuous pass: the 12 voxels inside the grid must really have changed.
        EXPECT_FALSE(samebits(p.d[k].data(), start.d[k].data(), 12));
    }
}

// 2 x 2 x 2 with a small right-hand side: without the NaN the first sweep's
// mean is already below 0.001.
TEST(RelaxSweep, NaNRightHandSideIsScrubbedAndNeverStopsEarly)
{
    SolverProblem p(8);
    for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
        p.J[c].assign(8, 1.0f);
    p.J[SolverProblem::J14].assign(8, 1e-5f);
    SolverProblem once = p, capped = p;
    once.run(kPlatformChangeSum, 1, 2, 2, 2);
    // Equal results under caps of 1 and 50 show that the mean test ended the run after sweep one:
    // each du is only about 1e-5 / 7. Without this, the NaN case below would prove nothing about
    // stopping.
    capped.run(kPlatformChangeSum, 50, 2, 2, 2);
    ASSERT_TRUE(sameincrements(once, capped)) << "the NaN-free grid should stop after one sweep";

    // This makes the mean NaN in every sweep, and NaN is never below 0.001, so only the cap can
    // end the run.
    p.J[SolverProblem::J14][5] = kNaN;
    for (double cap : {1.0, 2.0, 7.0}) {
        SolverProblem got = p, expected = p;
        got.run(kPlatformChangeSum, cap, 2, 2, 2);
        expected.runreference(kPlatformChangeSum, cap, 2, 2, 2);
        EXPECT_TRUE(sameincrements(got, expected)) << "cap " << cap;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(floatbits(got.d[k][5]), floatbits(0.0f));
    }
    // The seventh sweep still changes something, so the run capped at 7 did not stop by itself at
    // six or earlier.
    SolverProblem six = p, seven = p;
    six.run(kPlatformChangeSum, 6, 2, 2, 2);
    seven.run(kPlatformChangeSum, 7, 2, 2, 2);
    EXPECT_FALSE(sameincrements(six, seven));
}

TEST(RelaxSweep, ZeroOmegaKeepsIncrementsAndStopsAfterOneSweep)
{
    std::mt19937 rng(5);
    SolverProblem p(27);
    p.randomize(rng, 0.0);
    for (float &x : p.J[SolverProblem::J11]) x = std::fabs(x) + 1.0f;
    for (float &x : p.d[0]) x = x == 0.0f ? 1.0f : x;  // -0 would come back as +0
    // With no weight on the new value each increment keeps its old one, so the mean change is 0
    // and ends the run despite the infinite cap.
    p.omega = 0.0;
    const SolverProblem before = p;
    p.run(kPlatformChangeSum, kInfCap, 3, 3, 3);
    EXPECT_TRUE(sameincrements(p, before));
}

TEST(RelaxSweep, DiagonalOfMinusSixAlphaGivesInfinityOrScrubbedNaN)
{
    SolverProblem p = singlevoxel();
    p.J[SolverProblem::J11][0] = -6.0f;  // residual 2 over a zero diagonal
    p.run(kPlatformChangeSum, 1, 1, 1, 1);
    EXPECT_EQ(p.d[0][0], kInf);
    EXPECT_EQ(floatbits(p.d[1][0]), floatbits(0.0f));  // inf * J12 = NaN, scrubbed
    EXPECT_EQ(floatbits(p.d[2][0]), floatbits(0.0f));

    SolverProblem q(1);
    q.J[SolverProblem::J11][0] = -6.0f;  // zero residual over a zero diagonal
    q.J[SolverProblem::J22][0] = q.J[SolverProblem::J33][0] = 1.0f;
    // 0 / 0 is NaN, which is scrubbed to 0 in du, so dv and dw see no trace of it.
    q.run(kPlatformChangeSum, 3, 1, 1, 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(floatbits(q.d[k][0]), floatbits(0.0f));
}

TEST(RelaxSweep, ChangeSumVariantsStopAfterDifferentSweepsOnTheVariantGrid)
{
    // Builds the grid afresh for every call, so results under different caps all start from zero
    // increments.
    const auto solve = [](ChangeSum sum, double cap) {
        SolverProblem p = variantgrid();
        p.run(sum, cap, kVariantGridNx, kVariantGridNy, kVariantGridNz);
        return p;
    };
    const SolverProblem dbl = solve(ChangeSum::Double, 100), sgl = solve(ChangeSum::Single, 100);
    EXPECT_TRUE(sameincrements(dbl, solve(ChangeSum::Double, kVariantGridDoubleSweeps)));
    // The pair of checks pins the count: matching the run capped at 4 means no later sweep had an
    // effect, and differing from the run capped at 3 means the fourth did happen.
    EXPECT_FALSE(sameincrements(dbl, solve(ChangeSum::Double, kVariantGridDoubleSweeps - 1)));
    EXPECT_TRUE(sameincrements(sgl, solve(ChangeSum::Single, kVariantGridSingleSweeps)));
    EXPECT_FALSE(sameincrements(sgl, solve(ChangeSum::Single, kVariantGridSingleSweeps - 1)));
    // Sweeps that both run write the same increments.
    EXPECT_TRUE(sameincrements(sgl, solve(ChangeSum::Double, kVariantGridSingleSweeps)));
    EXPECT_FALSE(sameincrements(dbl, sgl));
}

TEST(RelaxSweep, MatchesTheReferenceOnRandomGrids)
{
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> extent(1, 8), cap(0, 12);
    std::uniform_real_distribution<double> weight(0.0, 2.0);
    for (int trial = 0; trial < 400; ++trial) {
        const int nx = extent(rng), ny = extent(rng), nz = extent(rng);
        SolverProblem p(static_cast<size_t>(nx) * ny * nz);
        // Special values appear in every fourth trial, all of them even, so the odd trials with
        // enlarged diagonals below stay finite on input.
        p.randomize(rng, trial % 4 == 0 ? 0.02 : 0.0);
        // Mostly dominant diagonals, so that many runs stop on the mean test.
        if (trial % 2)
            for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
                for (float &x : p.J[c]) x = std::fabs(x) * 4.0f;
        p.alpha = weight(rng);
        p.omega = weight(rng);
        // A fractional cap runs one sweep more than its whole part, so 0.5 still runs one.
        const double c = trial % 3 == 0 ? cap(rng) + 0.5 : cap(rng);
        for (ChangeSum sum : kBothSums) {
            // Both solvers start from copies, which leaves p unchanged for the second sum.
            SolverProblem got = p, expected = p;
            got.run(sum, c, nx, ny, nz);
            expected.runreference(sum, c, nx, ny, nz);
            ASSERT_TRUE(sameincrements(got, expected))
                << "trial " << trial << ", " << nx << " x " << ny << " x " << nz
                << ", sum " << (sum == ChangeSum::Single ? "single" : "double");
        }
    }
}

}  // namespace
