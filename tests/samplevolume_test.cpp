#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpufeatures.h"
#include "guardedarray.h"
#include "reference.h"
#include "samplevolume.h"
#include "testutil.h"

namespace {

// Every test below runs on each path of the kernel, called directly, and
// through samplevolume itself (the path the module takes).
struct Way {
    const char *name;
    bool chosen;  // samplevolume, else samplevolumeon(path)
    SamplePath path;
};
const Way kWays[] = {{"scalar", false, SamplePath::Scalar},
                     {"sse2", false, SamplePath::Sse2},
                     {"avx2", false, SamplePath::Avx2},
                     {"chosen", true, SamplePath::Scalar}};

void sampleon(const Way &way, const float *V, int32_t vr, int32_t vc, int32_t vs, const float *X,
              const float *Y, const float *Z, float *out, int32_t pr, int32_t pc, int32_t ps)
{
    if (way.chosen)
        samplevolume(V, vr, vc, vs, X, Y, Z, out, pr, pc, ps);
    else
        samplevolumeon(way.path, V, vr, vc, vs, X, Y, Z, out, pr, pc, ps);
}

void PrintTo(const Way &way, std::ostream *os) { *os << way.name; }

bool runs(const Way &way) { return way.chosen || samplepathavailable(way.path); }

std::string wayname(const ::testing::TestParamInfo<Way> &info) { return info.param.name; }

class OnEveryPath : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override
    {
        if (!runs(GetParam())) GTEST_SKIP() << "this processor lacks " << GetParam().name;
    }
    void sample(const float *V, int32_t vr, int32_t vc, int32_t vs, const float *X, const float *Y,
                const float *Z, float *out, int32_t pr, int32_t pc, int32_t ps) const
    {
        sampleon(GetParam(), V, vr, vc, vs, X, Y, Z, out, pr, pc, ps);
    }
};
INSTANTIATE_TEST_SUITE_P(Paths, OnEveryPath, ::testing::ValuesIn(kWays), wayname);

// A 4 x 5 x 6 volume holding 1..120, stored inside a buffer of NaN so that a
// read past either end of the volume turns the sample into NaN.
struct Volume {
    static constexpr int rows = 4, cols = 5, slices = 6, count = rows * cols * slices;
    static constexpr int pad = 64;
    std::vector<float> buffer = std::vector<float>(count + 2 * pad, kNaN);
    float *v = buffer.data() + pad;

    Volume()
    {
        for (int i = 0; i < count; ++i) v[i] = static_cast<float>(i + 1);
    }
    float &at(int r, int c, int s) { return v[r + rows * (c + cols * s)]; }

    // The point sampled 19 times in one call, so that it passes through every
    // lane of the vector paths and their last, one-by-one points; all 19
    // samples must agree.
    float sample(const Way &way, float y, float x, float z) const
    {
        constexpr int n = 19;
        const std::vector<float> Y(n, y), X(n, x), Z(n, z);
        std::vector<float> out(n, -1.0f);
        sampleon(way, v, rows, cols, slices, X.data(), Y.data(), Z.data(), out.data(), n, 1, 1);
        for (int i = 1; i < n; ++i)
            EXPECT_TRUE(samebits(&out[i], &out[0], 1)) << way.name << ", lane " << i;
        return out[0];
    }
};

const float kBelowOne = std::nextafter(1.0f, 0.0f);

struct PointCase {
    float y, x, z;
    float expected;
};

class SamplePoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(SamplePoint, GivesTheVoxelBlendOrZero)
{
    const PointCase &c = GetParam();
    for (const Way &way : kWays) {
        if (!runs(way)) continue;
        EXPECT_EQ(floatbits(Volume().sample(way, c.y, c.x, c.z)), floatbits(c.expected))
            << way.name << " at (" << c.y << ", " << c.x << ", " << c.z << ")";
    }
}

// Voxel (r, c, s), 0-based, holds 1 + r + 4c + 20s.
INSTANTIATE_TEST_SUITE_P(
    Points, SamplePoint,
    ::testing::Values(
        PointCase{1, 1, 1, 1}, PointCase{2, 3, 4, 70}, PointCase{4, 5, 6, 120},
        PointCase{4, 1, 1, 4}, PointCase{1, 5, 1, 17}, PointCase{1, 1, 6, 101},
        // Half-way along each axis in turn: 0.5 a + 0.5 b.
        PointCase{2.5f, 3, 4, 70.5f}, PointCase{2, 3.5f, 4, 72}, PointCase{2, 3, 4.5f, 80},
        PointCase{1.25f, 1, 1, 1.25f}, PointCase{1.5f, 1.5f, 1.5f, 13.5f},
        // Just outside, on every axis and side.
        PointCase{kBelowOne, 1, 1, 0}, PointCase{1, kBelowOne, 1, 0},
        PointCase{1, 1, kBelowOne, 0}, PointCase{std::nextafter(4.0f, 5.0f), 1, 1, 0},
        PointCase{1, std::nextafter(5.0f, 6.0f), 1, 0},
        PointCase{1, 1, std::nextafter(6.0f, 7.0f), 0}, PointCase{0, 1, 1, 0},
        PointCase{-1, 1, 1, 0}, PointCase{1, 1, -0.5f, 0}, PointCase{kNaN, 1, 1, 0},
        PointCase{1, kNaN, 1, 0}, PointCase{1, 1, kNaN, 0}, PointCase{kInf, 1, 1, 0},
        PointCase{1, -kInf, 1, 0}, PointCase{1, 1, kInf, 0}));

TEST_P(OnEveryPath, WholeCoordinateDoesNotReadTheNextVoxel)
{
    Volume vol;
    vol.at(2, 2, 3) = kNaN;  // the next row after (1, 2, 3)
    EXPECT_EQ(vol.sample(GetParam(), 2, 3, 4), 70.0f);
    EXPECT_TRUE(std::isnan(vol.sample(GetParam(), 2.5f, 3, 4)));
}

TEST_P(OnEveryPath, InfinityAtAZeroWeightGivesNaN)
{
    Volume vol;
    vol.at(1, 2, 3) = kInf;
    EXPECT_TRUE(std::isnan(vol.sample(GetParam(), 2, 3, 4)));
}

TEST_P(OnEveryPath, EmptyVolumeGivesZerosWithoutReadingIt)
{
    const std::vector<float> x(21, 2.0f), y(21, 1.0f), z(21, 1.0f);
    for (const auto &e : {std::vector<int>{0, 5, 6}, {4, 0, 6}, {4, 5, 0}, {-1, 5, 6}}) {
        std::vector<float> out(21, 7.0f);
        sample(nullptr, e[0], e[1], e[2], x.data(), y.data(), z.data(), out.data(), 3, 7, 1);
        EXPECT_TRUE(samebits(out, std::vector<float>(21, 0.0f)));
    }
}

TEST_P(OnEveryPath, NoPointsLeavesOutUntouched)
{
    Volume vol;
    for (const auto &e : {std::vector<int>{0, 2, 2}, {2, 0, 2}, {2, 2, 0}, {2, -3, 2}}) {
        float out[4] = {7, 7, 7, 7};
        sample(vol.v, 4, 5, 6, nullptr, nullptr, nullptr, out, e[0], e[1], e[2]);
        for (float o : out) EXPECT_EQ(o, 7.0f);
    }
}

// Above 2^24 the float bound extent - 1 may round up past the last row. One
// column, one slice, with a NaN after the last row to show any read past it.
TEST_P(OnEveryPath, RowsBeyondTwoToTheTwentyFourNeverReadPastTheVolume)
{
    for (int32_t rows : {1 << 24, (1 << 24) + 2, (1 << 24) + 4}) {
        std::vector<float> v(static_cast<size_t>(rows) + 1, 1.0f);
        v[rows] = kNaN;
        // Every float from rows - 8 to rows + 8, in one call.
        std::vector<float> ys;
        for (float y = static_cast<float>(rows) - 8; y <= static_cast<float>(rows) + 8;
             y = std::nextafter(y, kInf))
            ys.push_back(y);
        const int32_t n = static_cast<int32_t>(ys.size());
        const std::vector<float> xz(ys.size(), 1.0f);
        std::vector<float> out(ys.size(), -1.0f);
        sample(v.data(), rows, 1, 1, xz.data(), ys.data(), xz.data(), out.data(), n, 1, 1);
        for (int32_t i = 0; i < n; ++i) {
            const float y = ys[i], s = out[i];
            EXPECT_TRUE(s == 1.0f || s == 0.0f) << rows << " rows at " << y << ": " << s;
            // Exactly the bounds test 1 <= y <= rows while every position is exact.
            if (rows <= (1 << 24)) {
                EXPECT_EQ(s == 1.0f, y <= static_cast<float>(rows)) << y;
            }
        }
    }
}

TEST_P(OnEveryPath, MatchesTheReferenceOnRandomPoints)
{
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> extent(1, 8);
    std::uniform_real_distribution<float> coord(-1.0f, 10.0f);
    std::uniform_int_distribution<int> kind(0, 11), side(-1, 1);
    for (int trial = 0; trial < 400; ++trial) {
        const int vr = extent(rng), vc = extent(rng), vs = extent(rng);
        const int pr = extent(rng), pc = extent(rng), ps = extent(rng);
        const int vdims[3] = {vc, vr, vs};  // X, Y, Z
        // Every other trial keeps most points inside, so that whole groups of
        // points are inside together.
        const bool inside = trial % 2 == 1;
        const std::vector<float> v = randomvalues(rng, static_cast<size_t>(vr) * vc * vs,
                                                  trial % 3 == 0 ? 0.05 : 0.0);
        const size_t n = static_cast<size_t>(pr) * pc * ps;
        std::vector<float> xyz[3];
        for (int axis = 0; axis < 3; ++axis) {
            xyz[axis].resize(n);
            for (float &c : xyz[axis]) {
                const int k = kind(rng);
                // 1 or the extent, or one ulp either side of them.
                const auto edge = [&](float e) {
                    const int d = side(rng);
                    return d == 0 ? e : std::nextafter(e, d < 0 ? 0.0f : kInf);
                };
                const float e = static_cast<float>(vdims[axis]);
                if (inside && k < 9) {
                    c = k < 6 ? std::uniform_real_distribution<float>(1.0f, e)(rng)
                              : std::floor(std::uniform_real_distribution<float>(1.0f, e)(rng));
                    continue;
                }
                c = k < 5    ? coord(rng)
                    : k < 8  ? std::floor(coord(rng))  // whole: fractions of 0
                    : k < 9  ? static_cast<float>(extent(rng))
                    : k < 10 ? edge(1.0f)
                    : k < 11 ? edge(static_cast<float>(vdims[axis]))
                             : randomvalue(rng, 1.0);
            }
        }
        std::vector<float> got = randomvalues(rng, n, 0.0), expected = got;
        sample(v.data(), vr, vc, vs, xyz[0].data(), xyz[1].data(), xyz[2].data(), got.data(), pr,
               pc, ps);
        refsamplevolume(v.data(), vr, vc, vs, xyz[0].data(), xyz[1].data(), xyz[2].data(),
                        expected.data(), pr, pc, ps);
        ASSERT_TRUE(samebits(got, expected)) << "trial " << trial;
    }
}

// V flush against an inaccessible page on one side, and the points against
// one after their last element: sampling the corners, edges and faces of V,
// and just outside them, reads nothing beyond any array on any path. A whole
// coordinate equal to the extent makes the last voxel the start of a row pair.
TEST_P(OnEveryPath, EdgesOfTheVolumeReadNothingOutsideIt)
{
    const int extents[][3] = {{1, 1, 1}, {2, 1, 1}, {1, 3, 1}, {1, 1, 4}, {3, 4, 1},
                              {5, 1, 3}, {1, 2, 6}, {4, 5, 6}, {9, 2, 3}};
    std::mt19937 rng(12);
    for (const auto &e : extents) {
        const int vr = e[0], vc = e[1], vs = e[2];
        const size_t voxels = static_cast<size_t>(vr) * vc * vs;
        const std::vector<float> values = randomvalues(rng, voxels, 0.0);
        // Per axis: 1, inside, the extent (and one ulp below); first with
        // the values just outside either end, then without them, so that
        // whole groups of points lie inside at the far faces.
        const auto around = [](int extent, bool outside) {
            const float x = static_cast<float>(extent);
            std::vector<float> c = {1.0f, std::nextafter(1.0f, 2.0f), x, std::nextafter(x, 0.0f)};
            if (extent > 1) c.push_back(x - 0.5f);
            if (outside) {
                c.insert(c.begin(), std::nextafter(1.0f, 0.0f));
                c.push_back(std::nextafter(x, kInf));
            }
            return c;
        };
        std::vector<float> X, Y, Z;
        for (bool outside : {true, false})
            for (float z : around(vs, outside))
                for (float x : around(vc, outside))
                    for (float y : around(vr, outside)) {
                        X.push_back(x);
                        Y.push_back(y);
                        Z.push_back(z);
                    }
        // The last voxel's corner on its own, first and last.
        for (int i = 0; i < 2; ++i) {
            X.insert(i ? X.end() : X.begin(), static_cast<float>(vc));
            Y.insert(i ? Y.end() : Y.begin(), static_cast<float>(vr));
            Z.insert(i ? Z.end() : Z.begin(), static_cast<float>(vs));
        }
        const size_t n = X.size();
        GuardedArray gx(n), gy(n), gz(n), gout(n);
        ASSERT_TRUE(gx.ok() && gy.ok() && gz.ok() && gout.ok());
        gx.assign(X.data());
        gy.assign(Y.data());
        gz.assign(Z.data());
        std::vector<float> expected(n);
        refsamplevolume(values.data(), vr, vc, vs, X.data(), Y.data(), Z.data(), expected.data(),
                        static_cast<int32_t>(n), 1, 1);
        for (GuardedArray::Flush flush : {GuardedArray::AtEnd, GuardedArray::AtStart}) {
            SCOPED_TRACE(::testing::Message() << vr << " x " << vc << " x " << vs
                                              << (flush == GuardedArray::AtEnd ? ", V at the end"
                                                                               : ", V at the start"));
            GuardedArray v(voxels, flush);
            ASSERT_TRUE(v.ok());
            v.assign(values.data());
            sample(v.data(), vr, vc, vs, gx.data(), gy.data(), gz.data(), gout.data(),
                   static_cast<int32_t>(n), 1, 1);
            EXPECT_TRUE(samebits(gout.data(), expected.data(), n));
        }
    }
}

TEST(SamplePaths, TheModuleTakesTheWidestPathTheProcessorRuns)
{
    EXPECT_TRUE(samplepathavailable(SamplePath::Scalar));
    EXPECT_TRUE(samplepathavailable(SamplePath::Sse2));
    // The kernel's kept answer against the processor's, asked afresh.
    EXPECT_EQ(samplepathavailable(SamplePath::Avx2), cpuaskavx2());
    EXPECT_EQ(samplepathchosen(), cpuaskavx2() ? SamplePath::Avx2 : SamplePath::Sse2);
}

// Any two NaNs are the same result, whatever their sign and payload; every
// other bit counts, the sign of zero included.
TEST(SameBits, NaNsAreEqualAndEveryOtherBitCounts)
{
    const auto fromBits = [](uint32_t b) {
        float f;
        std::memcpy(&f, &b, sizeof f);
        return f;
    };
    const float nans[] = {kNaN, -kNaN, fromBits(0x7f800001u), fromBits(0xffc00123u)};
    for (float a : nans)
        for (float b : nans) EXPECT_TRUE(samebits(&a, &b, 1));
    const float pairs[][2] = {{0.0f, -0.0f}, {kNaN, kInf}, {kNaN, 0.0f}, {1.0f, std::nextafter(1.0f, 2.0f)},
                              {kInf, -kInf}};
    for (const auto &p : pairs) {
        EXPECT_FALSE(samebits(&p[0], &p[1], 1)) << p[0] << " vs " << p[1];
        EXPECT_FALSE(samebits(&p[1], &p[0], 1)) << p[1] << " vs " << p[0];
    }
    const float same[] = {0.0f, -0.0f, kInf, -kInf, 1.5f};
    for (float a : same) EXPECT_TRUE(samebits(&a, &a, 1));
}

}  // namespace
