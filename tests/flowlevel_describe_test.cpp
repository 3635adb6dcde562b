// The structural descriptor (level/describe.cpp).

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

#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// The descriptor of V: at each voxel, for each pair of neighbours at right
// angles, their squared difference (V continued by its border values) less
// the channels' least, over the channels' mean, through e^-x; with a patch
// of scale 0, nothing else. Neither the scale of a contrast nor its sign
// changes it, to the bit; a flat volume gives ones; any thread count the
// same bits; channels reduce one by one.
TEST(FlowLevelDescriptor, SelfSimilarityOfThePairsOfNeighbours)
{
    const int pairs[12][6] = {
        {1, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1},   {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -1},
        {0, 1, 0, 0, 0, 1},   {0, 1, 0, -1, 0, 0},  {0, 1, 0, 0, 0, -1},  {0, 0, 1, -1, 0, 0},
        {0, 0, 1, 0, -1, 0},  {-1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, 0, -1}, {0, -1, 0, 0, 0, -1},
    };
    const std::vector<int> n{6, 5, 4};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> image(-2, 2);
    std::vector<float> V(120);
    for (float &x : V) x = image(rng);
    const auto describeof = [&](const std::vector<float> &vol, double sigma, double floor, int threads,
                                std::vector<int> dims, std::vector<int> to = {}) {
        std::vector<int> want = to.empty() ? dims : to;
        want.resize(3, 1);
        Named named;
        named.emplace_back("sigma", doubles({sigma}));
        named.emplace_back("floor", doubles({floor}));
        named.emplace_back("size", doubles({double(want[0]), double(want[1]), double(want[2])}));
        named.emplace_back("threads", doubles({double(threads)}));
        ModuleCall c = callop(1, "describe", arrayof(makesingle(dims, vol)), std::move(named));
        EXPECT_FALSE(c.outcome.raised) << c.outcome.message;
        want.push_back(12);
        EXPECT_EQ(c.outputs[0].dims(), want);
        return c.outcome.raised ? std::vector<float>() : c.outputs[0].values();
    };
    const std::vector<float> D = describeof(V, 0, 0, 1, n);
    ASSERT_EQ(D.size(), 12u * 120);
    const auto at = [&](int i, int j, int k) {
        i = std::min(std::max(i, 0), n[0] - 1);
        j = std::min(std::max(j, 0), n[1] - 1);
        k = std::min(std::max(k, 0), n[2] - 1);
        return V[i + n[0] * (j + n[1] * k)];
    };
    double m = 0;
    std::vector<double> want(12 * 120), var(120);
    for (int x = 0; x < 120; ++x) {
        const int i = x % 6, j = x / 6 % 5, k = x / 30;
        double d[12], least = 1e30, sum = 0;
        for (int c = 0; c < 12; ++c) {
            const int *p = pairs[c];
            const double e = double(at(i + p[0], j + p[1], k + p[2])) - at(i + p[3], j + p[4], k + p[5]);
            d[c] = e * e;
            least = std::min(least, d[c]);
        }
        for (int c = 0; c < 12; ++c) sum += (want[x + 120 * c] = d[c] - least);
        var[x] = sum / 12;
        m += var[x] / 120;
    }
    for (int x = 0; x < 120; ++x)
        for (int c = 0; c < 12; ++c) {
            const double v = std::min(std::max(var[x], 1e-3 * m), 1e3 * m);
            EXPECT_NEAR(D[x + 120 * c], std::exp(-want[x + 120 * c] / v), 2e-5) << x << ", " << c;
        }

    std::vector<float> flipped(V);
    for (float &x : flipped) x *= -4;
    EXPECT_TRUE(samebits(describeof(flipped, 0.7, 0, 1, n), describeof(V, 0.7, 0, 1, n)));
    const std::vector<float> flat = describeof(std::vector<float>(120, 3.5f), 0.7, 0, 1, n);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float x) { return x == 1; }));

    const std::vector<int> big{30, 26, 70};
    const std::vector<float> W = smoothfield(big)[3];
    const std::vector<float> one = describeof(W, 1.5, 0.01, 1, big);
    for (int threads : kThreadCounts)
        EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, threads, big), one)) << threads << " threads";
    const std::vector<float> plane = describeof(smoothfield({40, 30, 1})[3], 1, 0, 3, {40, 30});
    EXPECT_EQ(plane.size(), 12u * 1200);

    // The channels reduced one by one.
    Named rn;
    rn.emplace_back("size", doubles({15, 13, 35}));
    rn.emplace_back("threads", doubles({3}));
    ModuleCall r = callop(1, "reduce", arrayof(makesingle({30, 26, 70, 12}, one)), std::move(rn));
    ASSERT_FALSE(r.outcome.raised) << r.outcome.message;
    EXPECT_EQ(r.outputs[0].dims(), (std::vector<int>{15, 13, 35, 12}));
    const std::vector<float> all = r.outputs[0].values();
    // The descriptor asked for on that grid: the same bits, on any threads.
    EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, 1, big, {15, 13, 35}), all));
    EXPECT_TRUE(samebits(describeof(W, 1.5, 0.01, 7, big, {15, 13, 35}), all));
    for (int c : {0, 7, 11}) {
        Named cn;
        cn.emplace_back("size", doubles({15, 13, 35}));
        cn.emplace_back("threads", doubles({1}));
        const std::vector<float> chan(one.begin() + c * 54600, one.begin() + (c + 1) * 54600);
        ModuleCall rc = callop(1, "reduce", arrayof(makesingle(big, chan)), std::move(cn));
        ASSERT_FALSE(rc.outcome.raised) << rc.outcome.message;
        EXPECT_TRUE(samebits(rc.outputs[0].values(),
                             std::vector<float>(all.begin() + c * 6825, all.begin() + (c + 1) * 6825)))
            << "channel " << c;
    }
}

// The descriptor with a patch of scale 0 as its interface states it, in
// plain loops in single (the channels' least, their sum and mean, the mean
// over the volume in double, e^-x by its polynomial and the exponent's
// bits): the module (the widest lanes) and the kernel on the baseline's give
// its bits, on volumes of 20 to 420 voxels (every count of last values the
// lanes take one at a time), over values of ten decades, a flat volume and
// one of zeros but a voxel (its ratios at the local variation's cap).
TEST(FlowLevelDescriptor, APatchOfScaleZeroGivesThePlainLoopsBits)
{
    const int pairs[12][6] = {
        {1, 0, 0, 0, 1, 0},   {1, 0, 0, 0, 0, 1},   {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -1},
        {0, 1, 0, 0, 0, 1},   {0, 1, 0, -1, 0, 0},  {0, 1, 0, 0, 0, -1},  {0, 0, 1, -1, 0, 0},
        {0, 0, 1, 0, -1, 0},  {-1, 0, 0, 0, -1, 0}, {-1, 0, 0, 0, 0, -1}, {0, -1, 0, 0, 0, -1},
    };
    // e^-(x * inv): t log2(e) = k + f, 2^-f by its polynomial, 2^-k by bits.
    const auto expneg = [](float x, float inv) {
        const float y = x * inv * 1.44269504f;
        const float z = y < 126.0f ? y : 126.0f;
        const int32_t k = static_cast<int32_t>(z);
        const float f = z - static_cast<float>(k);
        const float p = 1.0f + f * (-0.693147181f + f * (0.240226507f + f * (-0.0555041087f +
                        f * (0.00961812911f + f * (-0.00133335581f + f * (0.000154035304f +
                        f * -0.0000152527338f))))));
        const int32_t bits = y < 126.0f ? (127 - k) << 23 : 0;
        float scale;
        std::memcpy(&scale, &bits, sizeof scale);
        return p * scale;
    };
    // Volumes of one block of slices (under 2^15 voxels): the mean is one
    // sum voxel by voxel.
    const auto reference = [&](const std::vector<float> &V, int n1, int n2, int n3, float floor) {
        const long n = long(n1) * n2 * n3;
        const auto at = [&](int i, int j, int k) {
            i = std::min(std::max(i, 0), n1 - 1);
            j = std::min(std::max(j, 0), n2 - 1);
            k = std::min(std::max(k, 0), n3 - 1);
            return V[i + long(n1) * (j + long(n2) * k)];
        };
        std::vector<float> D(12 * n), var(n);
        double total = 0;
        for (long x = 0; x < n; ++x) {
            const int i = int(x % n1), j = int(x / n1 % n2), k = int(x / (long(n1) * n2));
            float d[12], least = 0;
            for (int c = 0; c < 12; ++c) {
                const int *p = pairs[c];
                const float e = at(i + p[0], j + p[1], k + p[2]) - at(i + p[3], j + p[4], k + p[5]);
                d[c] = e * e;
                least = c == 0 || d[c] < least ? d[c] : least;
            }
            float sum = 0;
            for (int c = 0; c < 12; ++c) {
                d[c] = d[c] - least;
                sum = c == 0 ? d[c] : sum + d[c];
                D[x + n * c] = d[c];
            }
            var[x] = sum / 12.0f;
            total += var[x];
        }
        const double m = total / double(n);
        const float lo = static_cast<float>(std::fmax(floor, 1e-3 * m)),
                    hi = static_cast<float>(std::fmax(1e3 * m, floor));
        for (long x = 0; x < n; ++x) {
            const float inv = hi > 0 ? 1.0f / std::fmin(std::fmax(var[x], lo), hi) : 0.0f;
            for (int c = 0; c < 12; ++c) D[x + n * c] = expneg(D[x + n * c], inv);
        }
        return D;
    };
    std::mt19937 rng(12);
    std::normal_distribution<double> spread(0, 4);
    struct Case {
        int n1, n2, n3;
        int kind;  // 0: values over decades, 1: flat, 2: zeros but a voxel
        float floor;
    };
    std::vector<Case> cases;
    for (int n1 = 1; n1 <= 21; ++n1) cases.push_back({n1, 5, 4, 0, n1 % 3 ? 0.0f : 1e-3f});
    cases.push_back({23, 19, 17, 0, 0});
    cases.push_back({9, 7, 5, 1, 0});
    cases.push_back({31, 31, 31, 2, 0});
    for (const Case &c : cases) {
        const std::vector<int> dims{c.n1, c.n2, c.n3};
        const long n = long(c.n1) * c.n2 * c.n3;
        std::vector<float> V(n, c.kind == 1 ? 2.5f : 0.0f);
        if (c.kind == 0)
            for (float &x : V) x = static_cast<float>(std::exp(spread(rng)) * (rng() % 2 ? 1 : -1));
        if (c.kind == 2) V[n / 2 + c.n1 / 2] = 3.0f;
        SCOPED_TRACE(std::to_string(c.n1) + " x " + std::to_string(c.n2) + " x " +
                     std::to_string(c.n3) + ", kind " + std::to_string(c.kind));
        const std::vector<float> want = reference(V, c.n1, c.n2, c.n3, c.floor);
        Named named;
        named.emplace_back("sigma", doubles({0}));
        named.emplace_back("floor", doubles({c.floor}));
        named.emplace_back("size", doubles({double(c.n1), double(c.n2), double(c.n3)}));
        named.emplace_back("threads", doubles({2}));
        ModuleCall m = callop(1, "describe", arrayof(makesingle(dims, V)), std::move(named));
        ASSERT_FALSE(m.outcome.raised) << m.outcome.message;
        EXPECT_TRUE(samebits(m.outputs[0].values(), want)) << "the module";
        std::vector<float> D(want.size());
        const level::Grid g{c.n1, c.n2, c.n3};
        ASSERT_TRUE(level::describelevel(V.data(), g, 0, c.floor, g, 1, D.data(),
                                         level::Lanes::Baseline));
        EXPECT_TRUE(samebits(D, want)) << "the baseline's lanes";
    }
}

}  // namespace
