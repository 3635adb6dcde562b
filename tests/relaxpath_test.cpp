// Every path of relaxsweep against the plain reference, bit for bit.

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpufeatures.h"
#include "guardedarray.h"
#include "solverproblem.h"

namespace {

constexpr ChangeSum kBothSums[] = {ChangeSum::Double, ChangeSum::Single};
constexpr RelaxPath kPaths[] = {RelaxPath::Plain, RelaxPath::Sse2, RelaxPath::Avx2};
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();

const char *name(RelaxPath path)
{
    return path == RelaxPath::Avx2 ? "avx2" : path == RelaxPath::Sse2 ? "sse2" : "plain";
}
const char *name(ChangeSum sum) { return sum == ChangeSum::Double ? "double" : "single"; }

bool runshere(RelaxPath path) { return path != RelaxPath::Avx2 || cpuhasavx2(); }

RelaxPath runpath(RelaxPath path, ChangeSum sum, SolverProblem &p, double cap, double nx,
                  double ny, double nz)
{
    using P = SolverProblem;
    return relaxsweeppath(path, sum, p.J[P::J11].data(), p.J[P::J12].data(), p.J[P::J13].data(),
                          p.J[P::J14].data(), p.J[P::J22].data(), p.J[P::J23].data(),
                          p.J[P::J24].data(), p.J[P::J33].data(), p.J[P::J34].data(),
                          p.f[0].data(), p.f[1].data(), p.f[2].data(), cap, p.alpha,
                          p.d[0].data(), p.d[1].data(), p.d[2].data(), p.omega, nx, ny, nz);
}

struct Grid {
    int nx, ny, nz;
};

std::string describe(RelaxPath path, ChangeSum sum, const Grid &g)
{
    return std::string(name(path)) + ", " + name(sum) + " sum, " + std::to_string(g.nx) + " x " +
           std::to_string(g.ny) + " x " + std::to_string(g.nz);
}

// Dominant diagonals, so that solves converge and stop on the mean test.
void dominate(SolverProblem &p)
{
    for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
        for (float &x : p.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
}

// Extents around both lane counts (4, 8), the shortest rows the lane paths
// take (9, 17), whole and partial blocks of rows, single rows and columns.
const Grid kGrids[] = {
    {1, 1, 1},   {1, 20, 3},  {20, 1, 1},  {3, 9, 2},   {8, 8, 2},   {9, 4, 2},
    {9, 5, 3},   {10, 8, 1},  {12, 7, 2},  {16, 8, 2},  {17, 8, 2},  {17, 9, 3},
    {18, 16, 1}, {19, 3, 4},  {23, 17, 3}, {24, 8, 2},  {25, 12, 2}, {31, 15, 2},
    {33, 7, 3},  {40, 20, 2}, {64, 4, 2},  {21, 27, 3}, {100, 9, 1},
};

TEST(RelaxPaths, EveryPathMatchesTheReference)
{
    std::mt19937 rng(99);
    const double alphas[] = {0.5, 0.3, 1.0 / 3.0, 0x1p-20, 2.0};  // exact and not exact floats
    const double caps[] = {3, 2.5, 1, 0, kNaNd};
    int covered[3] = {0, 0, 0};
    int trial = 0;
    for (const Grid &g : kGrids)
        for (int variant = 0; variant < 4; ++variant, ++trial) {
            SolverProblem start(static_cast<size_t>(g.nx) * g.ny * g.nz);
            start.randomize(rng, variant == 1 ? 0.01 : 0.0);
            if (variant != 2) dominate(start);
            for (auto &d : start.d) {
                if (variant == 3)  // starting increments of every kind
                    d = randomvalues(rng, d.size(), 0.05);
                else
                    d.assign(d.size(), 0.0f);
            }
            start.alpha = alphas[trial % 5];
            start.omega = std::uniform_real_distribution<double>(0.2, 1.9)(rng);
            const double cap = caps[trial % 5];
            for (ChangeSum sum : kBothSums) {
                SolverProblem expected = start;
                expected.runreference(sum, cap, g.nx, g.ny, g.nz);
                for (RelaxPath path : kPaths) {
                    if (!runshere(path)) continue;
                    SolverProblem got = start;
                    const RelaxPath ran = runpath(path, sum, got, cap, g.nx, g.ny, g.nz);
                    EXPECT_EQ(ran, relaxpathfor(path, sum, g.nx, g.ny, g.nz));
                    if (ran == path) ++covered[static_cast<int>(path)];
                    ASSERT_TRUE(sameincrements(got, expected))
                        << describe(path, sum, g) << ", variant " << variant << ", cap " << cap
                        << ", alpha " << start.alpha;
                }
            }
        }
    // The lane paths really ran on many of these grids.
    EXPECT_GT(covered[static_cast<int>(RelaxPath::Sse2)], 60);
    if (cpuhasavx2()) {
        EXPECT_GT(covered[static_cast<int>(RelaxPath::Avx2)], 40);
    }
}

// Values at the edges of the single range: products and sums that overflow,
// underflow into subnormals, infinities and NaN spreading through the totals.
TEST(RelaxPaths, HugeTinyAndNonFiniteValuesMatchTheReference)
{
    std::mt19937 rng(5);
    const float edge[] = {3e38f, -3e38f, 1e-39f, -1e-45f, 1e20f, kInf, -kInf, kNaN, 0.0f, -0.0f};
    const Grid g{19, 9, 3};
    for (int trial = 0; trial < 6; ++trial) {
        SolverProblem start(static_cast<size_t>(g.nx) * g.ny * g.nz);
        start.randomize(rng, 0.0);
        dominate(start);
        for (auto *set : {&start.J[trial % 9], &start.f[trial % 3], &start.d[trial % 3]})
            for (size_t i = trial; i < set->size(); i += 7) (*set)[i] = edge[(i / 7 + trial) % 10];
        start.alpha = trial % 2 ? 0x1p100 : 1e30;  // a float and not a float
        start.omega = 1.3;
        for (ChangeSum sum : kBothSums) {
            SolverProblem expected = start;
            expected.runreference(sum, 3, g.nx, g.ny, g.nz);
            for (RelaxPath path : kPaths) {
                if (!runshere(path)) continue;
                SolverProblem got = start;
                runpath(path, sum, got, 3, g.nx, g.ny, g.nz);
                ASSERT_TRUE(sameincrements(got, expected)) << describe(path, sum, g) << ", trial " << trial;
            }
        }
    }
}

// Whether the reference stops after its first sweep on p (sweep 2 would
// change the increments).
bool stopsafterone(const SolverProblem &p, ChangeSum sum, const Grid &g)
{
    SolverProblem one = p, two = p;
    one.runreference(sum, 1, g.nx, g.ny, g.nz);
    two.runreference(sum, 2, g.nx, g.ny, g.nz);
    return sameincrements(one, two);
}

SolverProblem scaledrhs(const SolverProblem &p, float s)
{
    SolverProblem q = p;
    for (int c : {SolverProblem::J14, SolverProblem::J24, SolverProblem::J34})
        for (float &x : q.J[c]) x *= s;
    return q;
}

// Right-hand sides scaled so that the first sweep's mean lies just below 0.001
// for one scale and just above for the next float: any other order of adding
// the changes moves one of the two across.
TEST(RelaxPaths, SweepMeanWithinRoundingOfTheStopThreshold)
{
    const Grid grids[] = {{21, 9, 2}, {18, 17, 1}, {40, 8, 2}, {25, 13, 1}};
    for (unsigned seed = 0; seed < 8; ++seed) {
        const Grid g = grids[seed % 4];
        std::mt19937 rng(17 + seed);
        SolverProblem base(static_cast<size_t>(g.nx) * g.ny * g.nz);
        base.randomize(rng, 0.0);
        dominate(base);
        for (auto &f : base.f) f.assign(f.size(), 0.0f);
        for (auto &d : base.d) d.assign(d.size(), 0.0f);
        for (ChangeSum sum : kBothSums) {
            // Positive floats compare like their bit patterns: bisect those.
            float lo = 1e-6f, hi = 1.0f;
            ASSERT_TRUE(stopsafterone(scaledrhs(base, lo), sum, g));
            ASSERT_FALSE(stopsafterone(scaledrhs(base, hi), sum, g));
            uint32_t a, b;
            std::memcpy(&a, &lo, 4);
            std::memcpy(&b, &hi, 4);
            while (b - a > 1) {
                const uint32_t m = a + (b - a) / 2;
                float s;
                std::memcpy(&s, &m, 4);
                (stopsafterone(scaledrhs(base, s), sum, g) ? a : b) = m;
            }
            std::memcpy(&lo, &a, 4);
            std::memcpy(&hi, &b, 4);
            for (float s : {lo, hi}) {
                const SolverProblem start = scaledrhs(base, s);
                SolverProblem expected = start;
                expected.runreference(sum, 2, g.nx, g.ny, g.nz);
                for (RelaxPath path : kPaths) {
                    if (!runshere(path)) continue;
                    SolverProblem got = start;
                    runpath(path, sum, got, 2, g.nx, g.ny, g.nz);
                    EXPECT_TRUE(sameincrements(got, expected))
                        << describe(path, sum, g) << ", seed " << seed << ", scale " << s
                        << (s == lo ? " (stops)" : " (runs on)");
                }
            }
        }
    }
}

// The fifteen arrays against inaccessible pages on both sides: a path that
// reads or writes one element outside them faults.
TEST(RelaxPaths, NoAccessOutsideTheArrays)
{
    std::mt19937 rng(8);
    // The last tile of a block reaches past the block's last voxel unless
    // nx + W - 1 is a multiple of W: most of these grids end in such a block.
    // The longest rows of the double sum's change buffer (AVX2, SSE2) too.
    const Grid grids[] = {{20, 8, 2}, {23, 16, 2}, {30, 8, 1}, {10, 4, 3}, {14, 8, 2},
                          {17, 8, 2}, {20, 9, 3},  {9, 4, 3},  {18, 11, 2}, {1017, 9, 2},
                          {2045, 5, 2}};
    for (const Grid &g : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            const size_t n = static_cast<size_t>(g.nx) * g.ny * g.nz;
            SolverProblem start(n);
            start.randomize(rng, 0.0);
            dominate(start);
            start.alpha = 0.4;
            for (ChangeSum sum : kBothSums) {
                SolverProblem expected = start;
                expected.runreference(sum, 2, g.nx, g.ny, g.nz);
                for (RelaxPath path : kPaths) {
                    if (!runshere(path)) continue;
                    std::vector<std::unique_ptr<GuardedArray>> a;
                    for (const auto *v : {&start.J[0], &start.J[1], &start.J[2], &start.J[3],
                                          &start.J[4], &start.J[5], &start.J[6], &start.J[7],
                                          &start.J[8], &start.f[0], &start.f[1], &start.f[2],
                                          &start.d[0], &start.d[1], &start.d[2]}) {
                        a.push_back(std::make_unique<GuardedArray>(n, flush));
                        ASSERT_TRUE(a.back()->ok());
                        a.back()->assign(v->data());
                    }
                    const RelaxPath ran = relaxsweeppath(
                        path, sum, a[0]->data(), a[1]->data(), a[2]->data(), a[3]->data(),
                        a[4]->data(), a[5]->data(), a[6]->data(), a[7]->data(), a[8]->data(),
                        a[9]->data(), a[10]->data(), a[11]->data(), 2, start.alpha, a[12]->data(),
                        a[13]->data(), a[14]->data(), start.omega, g.nx, g.ny, g.nz);
                    EXPECT_EQ(ran, relaxpathfor(path, sum, g.nx, g.ny, g.nz));
                    EXPECT_TRUE(ran == path || path == RelaxPath::Avx2) << describe(path, sum, g);
                    for (int k = 0; k < 3; ++k)
                        EXPECT_TRUE(samebits(a[12 + k]->data(), expected.d[k].data(), n))
                            << describe(path, sum, g);
                }
            }
        }
}

TEST(RelaxPaths, OwnChoiceIsTheWidestPathAndMatchesTheReference)
{
    // The kernel's kept answer against the processor's, asked afresh.
    EXPECT_EQ(relaxbestpath(), cpuaskavx2() ? RelaxPath::Avx2 : RelaxPath::Sse2);
    const Grid g{26, 19, 3};
    EXPECT_EQ(relaxpathfor(relaxbestpath(), kPlatformChangeSum, g.nx, g.ny, g.nz), relaxbestpath());
    std::mt19937 rng(3);
    SolverProblem start(static_cast<size_t>(g.nx) * g.ny * g.nz);
    start.randomize(rng, 0.002);
    dominate(start);
    for (ChangeSum sum : kBothSums) {
        SolverProblem got = start, expected = start;
        got.run(sum, 6, g.nx, g.ny, g.nz);
        expected.runreference(sum, 6, g.nx, g.ny, g.nz);
        EXPECT_TRUE(sameincrements(got, expected)) << name(sum);
    }
    // Rows too short for a lane path, or too long for the change buffer.
    EXPECT_EQ(relaxpathfor(RelaxPath::Avx2, ChangeSum::Double, 16, 8, 2),
              RelaxPath::Sse2);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Double, 8, 8, 2), RelaxPath::Plain);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Double, 9, 3, 2), RelaxPath::Plain);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Double, 100000, 8, 1), RelaxPath::Plain);
    // The change buffer's bounds, as stated at the kernel's header.
    if (cpuhasavx2()) {
        EXPECT_EQ(relaxpathfor(RelaxPath::Avx2, ChangeSum::Double, 1017, 8, 1), RelaxPath::Avx2);
        EXPECT_EQ(relaxpathfor(RelaxPath::Avx2, ChangeSum::Double, 1018, 8, 1), RelaxPath::Sse2);
        EXPECT_EQ(relaxpathfor(RelaxPath::Avx2, ChangeSum::Single, 2041, 8, 1), RelaxPath::Avx2);
        EXPECT_EQ(relaxpathfor(RelaxPath::Avx2, ChangeSum::Single, 2042, 8, 1), RelaxPath::Sse2);
    }
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Double, 2045, 4, 1), RelaxPath::Sse2);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Double, 2046, 4, 1), RelaxPath::Plain);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Single, 4093, 4, 1), RelaxPath::Sse2);
    EXPECT_EQ(relaxpathfor(RelaxPath::Sse2, ChangeSum::Single, 4094, 4, 1), RelaxPath::Plain);
}

}  // namespace
