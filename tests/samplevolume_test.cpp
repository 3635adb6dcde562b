#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "samplevolume.h"
#include "testutil.h"

namespace {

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

    float sample(float y, float x, float z) const
    {
        float out = -1.0f;
        samplevolume(v, rows, cols, slices, &x, &y, &z, &out, 1, 1, 1);
        return out;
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
    EXPECT_EQ(floatbits(Volume().sample(c.y, c.x, c.z)), floatbits(c.expected))
        << "(" << c.y << ", " << c.x << ", " << c.z << ")";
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

TEST(SampleVolume, WholeCoordinateDoesNotReadTheNextVoxel)
{
    Volume vol;
    vol.at(2, 2, 3) = kNaN;  // the next row after (1, 2, 3)
    EXPECT_EQ(vol.sample(2, 3, 4), 70.0f);
    EXPECT_TRUE(std::isnan(vol.sample(2.5f, 3, 4)));
}

TEST(SampleVolume, InfinityAtAZeroWeightGivesNaN)
{
    Volume vol;
    vol.at(1, 2, 3) = kInf;
    EXPECT_TRUE(std::isnan(vol.sample(2, 3, 4)));
}

TEST(SampleVolume, EmptyVolumeGivesZerosWithoutReadingIt)
{
    const float x[] = {1, 2, 3}, y[] = {1, 1, 1}, z[] = {1, 1, 1};
    for (const auto &e : {std::vector<int>{0, 5, 6}, {4, 0, 6}, {4, 5, 0}, {-1, 5, 6}}) {
        float out[3] = {7, 7, 7};
        samplevolume(nullptr, e[0], e[1], e[2], x, y, z, out, 3, 1, 1);
        for (float o : out) EXPECT_EQ(floatbits(o), floatbits(0.0f));
    }
}

TEST(SampleVolume, NoPointsLeavesOutUntouched)
{
    Volume vol;
    for (const auto &e : {std::vector<int>{0, 2, 2}, {2, 0, 2}, {2, 2, 0}, {2, -3, 2}}) {
        float out[4] = {7, 7, 7, 7};
        samplevolume(vol.v, 4, 5, 6, nullptr, nullptr, nullptr, out, e[0], e[1], e[2]);
        for (float o : out) EXPECT_EQ(o, 7.0f);
    }
}

// Above 2^24 the float bound extent - 1 may round up past the last row. One
// column, one slice, with a NaN after the last row to show any read past it.
TEST(SampleVolume, RowsBeyondTwoToTheTwentyFourNeverReadPastTheVolume)
{
    for (int32_t rows : {1 << 24, (1 << 24) + 2, (1 << 24) + 4}) {
        std::vector<float> v(static_cast<size_t>(rows) + 1, 1.0f);
        v[rows] = kNaN;
        const auto sample = [&](float y) {
            const float x = 1, z = 1;
            float out = -1;
            samplevolume(v.data(), rows, 1, 1, &x, &y, &z, &out, 1, 1, 1);
            return out;
        };
        for (float y = static_cast<float>(rows) - 8; y <= static_cast<float>(rows) + 8;
             y = std::nextafter(y, kInf)) {
            const float s = sample(y);
            EXPECT_TRUE(s == 1.0f || s == 0.0f) << rows << " rows at " << y << ": " << s;
            // Exactly the bounds test 1 <= y <= rows while every position is exact.
            if (rows <= (1 << 24)) {
                EXPECT_EQ(s == 1.0f, y <= static_cast<float>(rows)) << y;
            }
        }
    }
}

TEST(SampleVolume, MatchesTheReferenceOnRandomPoints)
{
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> extent(1, 8);
    std::uniform_real_distribution<float> coord(-1.0f, 10.0f);
    std::uniform_int_distribution<int> kind(0, 9);
    for (int trial = 0; trial < 400; ++trial) {
        const int vr = extent(rng), vc = extent(rng), vs = extent(rng);
        const int pr = extent(rng), pc = extent(rng), ps = extent(rng);
        const std::vector<float> v = randomvalues(rng, static_cast<size_t>(vr) * vc * vs,
                                                  trial % 3 == 0 ? 0.05 : 0.0);
        const size_t n = static_cast<size_t>(pr) * pc * ps;
        std::vector<float> xyz[3];
        for (auto &a : xyz) {
            a.resize(n);
            for (float &c : a) {
                const int k = kind(rng);
                c = k < 5   ? coord(rng)
                    : k < 8 ? std::floor(coord(rng))  // whole: fractions of 0
                    : k < 9 ? static_cast<float>(extent(rng))
                            : randomvalue(rng, 1.0);
            }
        }
        std::vector<float> got = randomvalues(rng, n, 0.0), expected = got;
        samplevolume(v.data(), vr, vc, vs, xyz[0].data(), xyz[1].data(), xyz[2].data(),
                     got.data(), pr, pc, ps);
        refsamplevolume(v.data(), vr, vc, vs, xyz[0].data(), xyz[1].data(), xyz[2].data(),
                        expected.data(), pr, pc, ps);
        ASSERT_TRUE(samebits(got, expected)) << "trial " << trial;
    }
}

}  // namespace
