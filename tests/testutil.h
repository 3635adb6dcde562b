#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "floatbits.h"

// Equality of two float sequences (sameresult for every element), reporting
// the first mismatch.
inline ::testing::AssertionResult samebits(const float *a, const float *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!sameresult(a[i], b[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << " of " << n << ": " << a[i] << " (0x" << std::hex
                   << floatbits(a[i]) << ") vs " << b[i] << " (0x" << floatbits(b[i]) << ")";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult samebits(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    return samebits(a.data(), b.data(), a.size());
}

// Floats for randomized tests: mostly moderate values of both signs, with
// zeros of both signs, NaN and infinities mixed in at the given rate.
inline float randomvalue(std::mt19937 &rng, double specialRate)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (unit(rng) < specialRate) {
        static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(), 0.0f, -0.0f};
        return special[std::uniform_int_distribution<int>(0, 4)(rng)];
    }
    return static_cast<float>(std::uniform_real_distribution<double>(-4.0, 4.0)(rng));
}

inline std::vector<float> randomvalues(std::mt19937 &rng, size_t n, double specialRate)
{
    std::vector<float> v(n);
    for (float &x : v) x = randomvalue(rng, specialRate);
    return v;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
