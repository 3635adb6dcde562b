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

}  // namespace
