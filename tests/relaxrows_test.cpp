// relaxrows, the solver's rows of one slice at a time: sweeps made of its
// calls against the plain reference, bit for bit, row sums included, on
// every path; no access outside the arrays and no write outside its rows.

#include <algorithm>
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

constexpr RelaxPath kPaths[] = {RelaxPath::Plain, RelaxPath::Sse2, RelaxPath::Avx2};

const char *name(RelaxPath path)
{
    return path == RelaxPath::Avx2 ? "avx2" : path == RelaxPath::Sse2 ? "sse2" : "plain";
}

bool runshere(RelaxPath path) { return path != RelaxPath::Avx2 || cpuhasavx2(); }

struct Grid {
    int nx, ny, nz;
};

std::string describe(RelaxPath path, const Grid &g)
{
    return std::string(name(path)) + ", " + std::to_string(g.nx) + " x " + std::to_string(g.ny) +
           " x " + std::to_string(g.nz);
}

::testing::AssertionResult samesums(const std::vector<double> &a, const std::vector<double> &b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        const bool nans = std::isnan(a[i]) && std::isnan(b[i]);
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !nans)
            return ::testing::AssertionFailure() << "row sum " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

// One sweep by relaxrows, each slice's rows cut into calls at random points
// (empty calls, single rows, cuts inside and between blocks of the lanes),
// made in the sweep order; rowChange gets row y of slice z at z * ny + y.
RelaxPath sweepbyrows(RelaxPath path, SolverProblem &p, const Grid &g, std::mt19937 &rng,
                      std::vector<double> &rowChange)
{
    rowChange.assign(static_cast<size_t>(g.ny) * g.nz, -1.0);
    const int lengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 1 << 30};
    RelaxPath ran = RelaxPath::Plain;
    for (int z = 0; z < g.nz; ++z)
        for (int y = 0; y < g.ny;) {
            int n = lengths[std::uniform_int_distribution<int>(0, 10)(rng)];
            if (n > g.ny - y) n = g.ny - y;
            ran = p.rows(path, g.nx, g.ny, g.nz, z, y, y + n,
                         rowChange.data() + static_cast<size_t>(z) * g.ny + y);
            y += n;
        }
    return ran;
}

// Dominant diagonals, so that the sweeps converge.
void dominate(SolverProblem &p)
{
    for (int c : {SolverProblem::J11, SolverProblem::J22, SolverProblem::J33})
        for (float &x : p.J[c]) x = std::fabs(x) * 2.0f + 1.0f;
}

// Every extent from 1, the shortest rows each lane path takes (9, 17) and
// those just below, row counts below, at and off multiples of 4 and 8, thin
// axes in every place.
const Grid kGrids[] = {
    {1, 1, 1},  {1, 9, 2},   {2, 3, 1},   {5, 1, 4},   {8, 8, 2},   {9, 4, 2},   {9, 7, 3},
    {16, 9, 2}, {17, 8, 2},  {17, 1, 3},  {18, 15, 2}, {23, 17, 3}, {24, 3, 5},  {31, 12, 2},
    {40, 21, 1}, {33, 25, 3}, {64, 16, 2}, {100, 6, 2},
};

TEST(RelaxRows, SweepsOfRowCallsMatchTheReference)
{
    std::mt19937 rng(41);
    const double alphas[] = {0.5, 1.0 / 3.0, 0x1p-20, 2.0};  // exact and not exact floats
    int covered[3] = {0, 0, 0};
    int trial = 0;
    for (const Grid &g : kGrids)
        for (int variant = 0; variant < 3; ++variant, ++trial) {
            const size_t n = static_cast<size_t>(g.nx) * g.ny * g.nz;
            SolverProblem start(n);
            // Non-finite values in the coefficients, the field and the
            // starting increments; or none, with dominant diagonals.
            start.randomize(rng, variant == 0 ? 0.02 : 0.0);
            if (variant != 2) dominate(start);
            if (variant == 1)
                for (auto &d : start.d) d.assign(n, 0.0f);
            start.alpha = alphas[trial % 4];
            start.omega = std::uniform_real_distribution<double>(0.2, 1.9)(rng);
            for (RelaxPath path : kPaths) {
                if (!runshere(path)) continue;
                SolverProblem got = start, expected = start;
                std::vector<double> rows, want(static_cast<size_t>(g.ny) * g.nz);
                for (int sweep = 0; sweep < 3; ++sweep) {
                    const RelaxPath ran = sweepbyrows(path, got, g, rng, rows);
                    EXPECT_EQ(ran, relaxrowspathfor(path, g.nx, g.ny, g.nz));
                    if (ran == path) ++covered[static_cast<int>(path)];
                    expected.runreferencelevel(1, g.nx, g.ny, g.nz, want.data());
                    ASSERT_TRUE(sameincrements(got, expected))
                        << describe(path, g) << ", variant " << variant << ", sweep " << sweep + 1;
                    ASSERT_TRUE(samesums(rows, want))
                        << describe(path, g) << ", variant " << variant << ", sweep " << sweep + 1;
                }
            }
        }
    // The lane paths really ran on many of these grids.
    EXPECT_GT(covered[static_cast<int>(RelaxPath::Sse2)], 60);
    if (cpuhasavx2()) {
        EXPECT_GT(covered[static_cast<int>(RelaxPath::Avx2)], 40);
    }
    // Rows long enough for a lane path, of any length (no change buffer).
    EXPECT_EQ(relaxrowspathfor(RelaxPath::Sse2, 8, 8, 2), RelaxPath::Plain);
    EXPECT_EQ(relaxrowspathfor(RelaxPath::Sse2, 9, 1, 1), RelaxPath::Sse2);
    EXPECT_EQ(relaxrowspathfor(RelaxPath::Sse2, 100000, 1, 1), RelaxPath::Sse2);
    EXPECT_EQ(relaxrowspathfor(RelaxPath::Avx2, 16, 8, 2), RelaxPath::Sse2);
    if (cpuhasavx2()) {
        EXPECT_EQ(relaxrowspathfor(RelaxPath::Avx2, 17, 8, 2), RelaxPath::Avx2);
        EXPECT_EQ(relaxrowspathfor(RelaxPath::Avx2, 4096, 8, 2), RelaxPath::Avx2);
    }
    EXPECT_EQ(relaxrowgroup(RelaxPath::Avx2), 8);
    EXPECT_EQ(relaxrowgroup(RelaxPath::Sse2), 4);
    EXPECT_EQ(relaxrowgroup(RelaxPath::Plain), 1);
}

// A slice or rows outside the grid, rows in the wrong order, or a grid that
// visits nothing: no increment and no row sum is written.
TEST(RelaxRows, CallsOutsideTheGridVisitNothing)
{
    std::mt19937 rng(42);
    const Grid g{20, 9, 3};
    SolverProblem start(static_cast<size_t>(g.nx) * g.ny * g.nz);
    start.randomize(rng, 0.0);
    dominate(start);
    struct Call {
        double nx, ny, nz;
        int z, y0, y1;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Call calls[] = {{20, 9, 3, -1, 0, 9}, {20, 9, 3, 3, 0, 9},  {20, 9, 3, 1, -1, 4},
                          {20, 9, 3, 1, 5, 4},  {20, 9, 3, 1, 0, 10}, {20, 9, nan, 0, 0, 9},
                          {20, 0, 3, 0, 0, 9},  {-20, 9, 3, 0, 0, 9}};
    for (RelaxPath path : kPaths) {
        if (!runshere(path)) continue;
        for (const Call &c : calls) {
            SolverProblem got = start;
            std::vector<double> sums(16, -1.0);
            got.rows(path, c.nx, c.ny, c.nz, c.z, c.y0, c.y1, sums.data());
            EXPECT_TRUE(sameincrements(got, start)) << name(path) << ", slice " << c.z;
            for (double s : sums) EXPECT_EQ(s, -1.0) << name(path) << ", slice " << c.z;
        }
    }
}

using Guarded = std::vector<std::unique_ptr<GuardedArray>>;

Guarded guarded(const SolverProblem &p, GuardedArray::Flush flush)
{
    Guarded a;
    for (const auto *v : {&p.J[0], &p.J[1], &p.J[2], &p.J[3], &p.J[4], &p.J[5], &p.J[6],
                          &p.J[7], &p.J[8], &p.f[0], &p.f[1], &p.f[2], &p.d[0], &p.d[1], &p.d[2]}) {
        a.push_back(std::make_unique<GuardedArray>(v->size(), flush));
        if (!a.back()->ok()) return {};
        a.back()->assign(v->data());
    }
    return a;
}

RelaxPath rows(RelaxPath path, Guarded &a, const SolverProblem &p, const Grid &g, int z, int y0,
               int y1, double *sums)
{
    return relaxrowspath(path, a[0]->data(), a[1]->data(), a[2]->data(), a[3]->data(),
                         a[4]->data(), a[5]->data(), a[6]->data(), a[7]->data(), a[8]->data(),
                         a[9]->data(), a[10]->data(), a[11]->data(), p.alpha, a[12]->data(),
                         a[13]->data(), a[14]->data(), p.omega, g.nx, g.ny, g.nz, z, y0, y1, sums);
}

// The fifteen arrays against inaccessible pages on both sides: a sweep by
// rows of random cuts reads and writes nothing outside them.
TEST(RelaxRows, NoAccessOutsideTheArrays)
{
    std::mt19937 rng(43);
    // The last tile of a block reaches past its rows unless nx + W - 1 is a
    // multiple of W: most of these grids end in such a block.
    const Grid grids[] = {{20, 8, 2}, {23, 16, 2}, {30, 8, 1}, {10, 4, 3}, {14, 9, 2},
                          {17, 8, 2}, {9, 5, 3},   {18, 11, 2}, {1030, 9, 2}};
    for (const Grid &g : grids)
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            SolverProblem start(static_cast<size_t>(g.nx) * g.ny * g.nz);
            start.randomize(rng, 0.0);
            dominate(start);
            start.alpha = 0.4;
            SolverProblem expected = start;
            std::vector<double> want(static_cast<size_t>(g.ny) * g.nz);
            expected.runreferencelevel(1, g.nx, g.ny, g.nz, want.data());
            for (RelaxPath path : kPaths) {
                if (!runshere(path)) continue;
                Guarded a = guarded(start, flush);
                ASSERT_FALSE(a.empty());
                std::vector<double> sums(want.size());
                for (int z = 0; z < g.nz; ++z)
                    for (int y = 0; y < g.ny;) {
                        const int n =
                            std::min(g.ny - y, std::uniform_int_distribution<int>(0, 12)(rng));
                        double *at = sums.data() + static_cast<size_t>(z) * g.ny + y;
                        rows(path, a, start, g, z, y, y + n, at);
                        y += n;
                    }
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(samebits(a[12 + k]->data(), expected.d[k].data(), expected.d[k].size()))
                        << describe(path, g);
                EXPECT_TRUE(samesums(sums, want)) << describe(path, g);
            }
        }
}

// The increments outside the rows of a call read-only (rows of a page each):
// a call writes nothing but its own rows, not even the unchanged values a
// lane past the end of its row stores back, which another thread may be
// writing at the time. Rows after the call's in its slice and in the next.
TEST(RelaxRows, WritesNoIncrementOutsideItsRows)
{
    const size_t page = GuardedArray::pagesize() / sizeof(float);
    const Grid g{static_cast<int>(page), 20, 3};
    const size_t n = static_cast<size_t>(g.nx) * g.ny * g.nz;
    std::mt19937 rng(44);
    SolverProblem start(n);
    start.randomize(rng, 0.0);
    dominate(start);
    struct Call {
        int z, y0, y1;
    };
    // A whole block; blocks and plain rows; a range that ends the slice (the
    // next row is the next slice's first); the grid's first and last rows.
    const Call calls[] = {{1, 8, 16}, {1, 3, 13}, {1, 12, 20}, {0, 0, 8}, {2, 4, 12}, {2, 16, 20}};
    for (RelaxPath path : kPaths) {
        if (!runshere(path)) continue;
        for (const Call &c : calls) {
            SCOPED_TRACE(describe(path, g) + ", rows " + std::to_string(c.y0) + " to " +
                         std::to_string(c.y1) + " of slice " + std::to_string(c.z));
            Guarded a = guarded(start, GuardedArray::AtStart);
            ASSERT_FALSE(a.empty());
            const size_t first = (static_cast<size_t>(c.z) * g.ny + c.y0) * g.nx;
            const size_t last = (static_cast<size_t>(c.z) * g.ny + c.y1) * g.nx;
            for (int k = 12; k < 15; ++k) {
                ASSERT_TRUE(a[k]->protect(0, first, true));
                ASSERT_TRUE(a[k]->protect(last, n - last, true));
            }
            std::vector<double> sums(20), want(20);
            EXPECT_EQ(rows(path, a, start, g, c.z, c.y0, c.y1, sums.data()),
                      relaxrowspathfor(path, g.nx, g.ny, g.nz));
            for (int k = 12; k < 15; ++k) ASSERT_TRUE(a[k]->protect(0, n, false));
            SolverProblem expected = start;
            expected.rows(RelaxPath::Plain, g.nx, g.ny, g.nz, c.z, c.y0, c.y1, want.data());
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(samebits(a[12 + k]->data(), expected.d[k].data(), n)) << "increment " << k;
            EXPECT_TRUE(samesums(sums, want));
        }
    }
}

}  // namespace
