// The motion tensor and its integration (level/tensor.cpp, smoothing.cpp).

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

// With A = B and no field the residual is 0: the tensor's fourth column is 0
// and the robust weight is 1 wherever the point is inside.
TEST(FlowLevel, NoResidualLeavesTheFourthColumnZero)
{
    std::mt19937 rng(5);
    Level l = randomlevel(rng, 12, 10, 8);
    l.A = l.B;
    std::fill(l.u.begin(), l.u.end(), 0.0f);
    std::fill(l.v.begin(), l.v.end(), 0.0f);
    std::fill(l.w.begin(), l.w.end(), 0.0f);
    Params p;
    const Result robust = run(l, p);
    p.robust = false;
    const Result plain = run(l, p);
    EXPECT_TRUE(sameresult(robust, plain));
    ASSERT_EQ(plain.fields.size(), 9u);
    EXPECT_EQ(plain.res, 0.0);
    for (int q : {3, 6, 8})  // J14, J24, J34
        for (float x : plain.fields[q]) ASSERT_EQ(x, 0.0f);
    for (int q : {0, 4, 7})  // J11, J22, J33
        EXPECT_GT(*std::max_element(plain.fields[q].begin(), plain.fields[q].end()), 0.0f);
}

// An integration scale or matching window so small that 2 sigma^2 underflows
// smooths nothing: the values of scale 0, not NaN.
TEST(FlowLevel, VanishingScalesSmoothNothing)
{
    std::mt19937 rng(6);
    const Level l = randomlevel(rng, 9, 8, 7);
    for (bool local : {false, true}) {
        Params none, tiny;
        none.local = tiny.local = local;
        none.rho = 0;
        tiny.rho = 1e-200;
        none.window[0] = none.window[1] = none.window[2] = 0;
        tiny.window[0] = tiny.window[1] = tiny.window[2] = 1e-200;
        const Result want = run(l, none), got = run(l, tiny);
        ASSERT_EQ(got.fields.size(), 9u);
        ASSERT_EQ(want.fields.size(), 9u);
        for (int q = 0; q < 9; ++q)
            for (size_t x = 0; x < l.size(); ++x)
                ASSERT_EQ(got.fields[q][x], want.fields[q][x]) << "output " << q + 1 << " at " << x;
        EXPECT_TRUE(sameres(got.res, want.res));
    }
}

}  // namespace
