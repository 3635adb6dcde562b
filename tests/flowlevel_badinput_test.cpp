// flowlevel given what it cannot work on: complex arrays and parameters,
// NaN and Inf where the work takes finite values, values beyond what single
// squares hold, and more iterations than an inversion may run. Each is
// refused by name before anything is made, or gives the result the
// operation defines.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// A complex copy of a real double or single array, its imaginary part 1.
Array complexof(const Array &a)
{
    // A class other than double is written as float below, so this must be given double or single
    // arrays and nothing else.
    const mxClassID c = mxGetClassID(a.get());
    Array z = makearray(c, a.dims(), mxCOMPLEX);
    // These are the bytes of the real part alone; the imaginary part is a block of its own, filled
    // by the loop.
    const size_t bytes = a.size() * mxGetElementSize(a.get());
    std::memcpy(mxGetData(z.get()), mxGetData(a.get()), bytes);
    for (size_t i = 0; i < a.size(); ++i) {
        if (c == mxDOUBLE_CLASS)
            static_cast<double *>(mxGetImagData(z.get()))[i] = 1;
        else
            static_cast<float *>(mxGetImagData(z.get()))[i] = 1;
    }
    return z;
}

// 120 voxels, so the places spoiled below (0, 7 and 17) lie inside it. describeparams and describe
// repeat these extents as their default size and must change with it.
const std::vector<int> kGrid = {6, 5, 4};

std::vector<float> texture(const std::vector<int> &n)
{
    // Values stay between 0.7 and 3.3 (2 give or take 1 + 0.3), so the scale test can multiply
    // them by 1e35 or 1e-35 and remain within single's normal range.
    std::vector<float> v;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i)
                v.push_back(std::sin(0.9f * i) * std::cos(0.7f * j) + 0.3f * std::sin(1.3f * k) + 2);
    return v;
}

Array volume(float at = 0, int where = -1)
{
    // where counts from 0 in storage order; at -1 the value at is ignored and the plain texture
    // comes back.
    std::vector<float> v = texture(kGrid);
    if (where >= 0) v[where] = at;
    return makesingle(kGrid, v);
}

std::vector<Array> field(int bad = -1, float at = 0, bool complex = false)
{
    // The components are constant at 0.25, 0.5 and 0.75. bad picks the one to spoil: with at in
    // voxel 7, or, when complex is set, with an imaginary part, at then being ignored. Component q
    // is the module's input q + 2, the operation's name being input 1.
    std::vector<Array> f;
    for (int q = 0; q < 3; ++q) {
        std::vector<float> d(size_t(kGrid[0] * kGrid[1] * kGrid[2]), 0.25f * (q + 1));
        if (q == bad && !complex) d[7] = at;
        Array a = makesingle(kGrid, d);
        f.push_back(q == bad && complex ? complexof(a) : std::move(a));
    }
    return f;
}

Named describeparams(Array sigma, std::vector<double> size = {6, 5, 4}, double floor = 0)
{
    // sigma comes as an array, not a number, so that a case can pass a complex one.
    Named n;
    n.emplace_back("sigma", std::move(sigma));
    n.emplace_back("floor", doubles({floor}));
    n.emplace_back("size", doubles(size));
    n.emplace_back("threads", doubles({1}));
    return n;
}

Named invertparams(double iterations = 5)
{
    Named n;
    n.emplace_back("iterations", doubles({iterations}));
    n.emplace_back("tolerance", doubles({1e-3}));
    n.emplace_back("threads", doubles({1}));
    return n;
}

Named resampleparams(Array map)
{
    Named n;
    n.emplace_back("map", std::move(map));
    n.emplace_back("size", doubles({4, 4, 4}));
    n.emplace_back("threads", doubles({1}));
    return n;
}

// Stored column by column: nine values of the identity, then a shift of 0.5, 0.25 and 0.
Array map34() { return doubles({1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5, 0.25, 0}, {3, 4}); }

TEST(FlowLevelBadInput, RefusedByNameBeforeAnythingIsMade)
{
    // These must stay constexpr: the lambdas below capture nothing, and a plain const float could
    // not be used in them.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        int nlhs;
        const char *op;
        std::function<std::vector<Array>()> arrays;
        std::function<Named()> named;
        const char *id;
        const char *message;
    };
    // Each call has an output count its operation accepts and one spoiled input, so nothing else
    // can be refused first. A complex array is a class error, a complex parameter a value error,
    // and NaN or Inf a range error. field(1, 0, true) spoils v, hence "Input 3".
    const Case cases[] = {
        {"describe, V complex", 1, "describe", [] { return arrayof(complexof(volume())); },
         [] { return describeparams(doubles({1})); }, "flowlevel:class",
         "Input 2 (V) must be real, not complex."},
        {"describe, sigma complex", 1, "describe", [] { return arrayof(volume()); },
         [] { return describeparams(complexof(doubles({1}))); }, "flowlevel:value",
         "The parameter 'sigma' must be real, not complex."},
        {"describe, a NaN", 1, "describe", [] { return arrayof(volume(kNaN, 17)); },
         [] { return describeparams(doubles({1})); }, "flowlevel:range",
         "Input 2 (V) must hold no NaN or Inf."},
        {"describe, -Inf", 1, "describe", [] { return arrayof(volume(-kInf, 0)); },
         [] { return describeparams(doubles({1})); }, "flowlevel:range",
         "Input 2 (V) must hold no NaN or Inf."},
        {"invert, v complex", 4, "invert", [] { return field(1, 0, true); },
         [] { return invertparams(); }, "flowlevel:class", "Input 3 (v) must be real, not complex."},
        {"invert, a NaN in w", 4, "invert", [] { return field(2, kNaN); },
         [] { return invertparams(); }, "flowlevel:range", "Input 4 (w) must hold no NaN or Inf."},
        {"invert, Inf in u", 4, "invert", [] { return field(0, kInf); },
         [] { return invertparams(); }, "flowlevel:range", "Input 2 (u) must hold no NaN or Inf."},
        {"invert, 1001 iterations", 4, "invert", [] { return field(); },
         [] { return invertparams(1001); }, "flowlevel:range",
         "The parameter 'iterations' must be whole and from 1 to 1000."},
        {"resample, V complex", 1, "resample", [] { return arrayof(complexof(volume())); },
         [] { return resampleparams(map34()); }, "flowlevel:class",
         "Input 2 (V) must be real, not complex."},
        {"resample, map complex", 1, "resample", [] { return arrayof(volume()); },
         [] { return resampleparams(complexof(map34())); }, "flowlevel:value",
         "The parameter 'map' must be real, not complex."},
        {"smooth, sigma complex", 1, "smooth", [] { return arrayof(volume()); },
         [] {
             Named n;
             n.emplace_back("sigma", complexof(doubles({1})));
             n.emplace_back("threads", doubles({1}));
             return n;
         },
         "flowlevel:value", "The parameter 'sigma' must be real, not complex."},
        {"normalise, I2 complex double", 2, "normalise",
         [] {
             std::vector<Array> a;
             a.push_back(doubles({1, 2, 3, 4}, {2, 2}));
             a.push_back(complexof(doubles({1, 2, 3, 4}, {2, 2})));
             return a;
         },
         [] {
             Named n;
             n.emplace_back("threads", doubles({1}));
             return n;
         },
         "flowlevel:class", "Input 3 (I2) must be real, not complex."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectrefused(callop(c.nlhs, c.op, c.arrays(), c.named()), c.id, c.message);
    }
}

std::vector<float> describe(const std::vector<float> &v, double floor, std::vector<double> size = {6, 5, 4})
{
    ModuleCall c = callop(1, "describe", arrayof(makesingle(kGrid, v)),
                          describeparams(doubles({1.2}), std::move(size), floor));
    EXPECT_FALSE(c.outcome.raised) << c.outcome.message;
    // A refused call has no output to read; the empty vector makes the callers' size checks fail
    // instead.
    return c.outcome.raised ? std::vector<float>() : c.outputs[0].values();
}

// The descriptor is a ratio of squared differences: V at any scale gives
// V's, to the bit for a power of two (the floor, a variation, scaled by its
// square), to rounding for other factors, where squares of 1e20 would
// overflow single and those of 1e-20 underflow it.
TEST(FlowLevelBadInput, TheDescriptorIsTheSameAtAnyScale)
{
    const std::vector<float> v = texture(kGrid);
    // The product is formed in double and rounded once to single, so a power of two changes the
    // exponent and no bit of the fraction.
    const auto scaled = [&](double f) {
        std::vector<float> s;
        for (float x : v) s.push_back(static_cast<float>(x * f));
        return s;
    };
    // The second size asks for the descriptor on a coarser grid than V's, so scaling is checked
    // there as well.
    for (const std::vector<double> &size : {std::vector<double>{6, 5, 4}, {3, 3, 2}}) {
        const std::vector<float> d = describe(v, 0, size);
        ASSERT_FALSE(d.empty());
        // At 2^40 squares still fit in single; at 2^70 they reach 2^140, past its limit of 2^128,
        // and at 2^-100 they would be 2^-200, below its smallest value.
        for (int e : {40, 70, 100, -40, -70, -100}) {
            SCOPED_TRACE("2^" + std::to_string(e));
            EXPECT_TRUE(samebits(describe(scaled(std::ldexp(1.0, e)), 0, size), d));
        }
        for (double f : {1e20, 1e-20, 1e35, 1e-35}) {
            SCOPED_TRACE(f);
            const std::vector<float> s = describe(scaled(f), 0, size);
            // This guards the loop: describe returns an empty vector when its call is refused.
            ASSERT_EQ(s.size(), d.size());
            for (size_t i = 0; i < d.size(); ++i) ASSERT_NEAR(s[i], d[i], 1e-5) << "at " << i;
        }
    }
    // A floor that holds the variation (not 0) is scaled as the variation.
    const std::vector<float> floored = describe(v, 0.8);
    // The floor is compared with squared differences, so V times 2^40 needs the floor times 2^80,
    // and V times 2^-60 needs it times 2^-120.
    EXPECT_TRUE(samebits(describe(scaled(std::ldexp(1.0, 40)), 0.8 * std::ldexp(1.0, 80)), floored));
    EXPECT_TRUE(samebits(describe(scaled(std::ldexp(1.0, -60)), 0.8 * std::ldexp(1.0, -120)), floored));
    // Without this, the two checks above would also pass if the floor had no effect.
    EXPECT_FALSE(samebits(describe(v, 0), floored));
}

// A NaN change never reads as settled: the iteration runs to its cap and
// reports the NaN (the kernel on its own; the module refuses NaN input).
TEST(FlowLevelBadInput, AnInverseWhoseChangeIsNaNDoesNotSettle)
{
    const level::Grid g{kGrid[0], kGrid[1], kGrid[2]};
    const size_t n = size_t(g.n1) * g.n2 * g.n3;
    std::vector<float> u(n, 0.5f), v(n, 0.0f), w(n, 0.0f), U(n), V(n), W(n);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        // Set again on each pass, since the second half of the loop puts 0.5 back.
        u[n / 2] = std::numeric_limits<float>::quiet_NaN();
        double report[2];
        ASSERT_TRUE(level::invertlevel(u.data(), v.data(), w.data(), g, 9, 1e-3, threads, U.data(),
                                       V.data(), W.data(), report));
        // A NaN compares false with any tolerance, so all 9 allowed iterations are counted.
        EXPECT_EQ(report[0], 9);
        EXPECT_TRUE(std::isnan(report[1]));
        // Finite, the same field settles at once.
        u[n / 2] = 0.5f;
        ASSERT_TRUE(level::invertlevel(u.data(), v.data(), w.data(), g, 9, 1e-3, threads, U.data(),
                                       V.data(), W.data(), report));
        EXPECT_LT(report[0], 9);
        // A constant field reads the same wherever it is sampled, so the change reaches exactly 0,
        // not merely something under 1e-3.
        EXPECT_EQ(report[1], 0);
    }
}

}  // namespace
