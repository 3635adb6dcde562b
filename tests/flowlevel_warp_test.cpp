// The warp and its data term (level/warp.cpp, matching.cpp): known warps
// and their residuals, the mask, the intensity matching against one voxel
// at a time, the global mapping, channels, and volumes scaled in the module.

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

#include "levelwork.h"
#include "matching.h"
#include "smoothing.h"
#include "flowlevelfixtures.h"

namespace {

using namespace flowleveltest;

// The intensity matching one block and one voxel at a time: each block's
// five sums (mask, W, A, A W, A A, each times the mask) along the rows, then
// the columns, then the slices, voxel by voxel in order; their smoothing on
// the coarse grid (the library's own); the fit a = (cov + 0.01) / (var +
// 0.01) within [0.5, 2]; a, mean W and mean A carried to each voxel by
// linear interpolation between the block centres, along the rows, then the
// columns, then the slices; It from them.
std::vector<float> matchingof(const std::vector<float> &A, const std::vector<float> &W,
                              const std::vector<float> &M, const int n[3], const double window[3],
                              double tau)
{
    int f[3], m[3];
    double sigma[3];
    for (int d = 0; d < 3; ++d) {
        const double b = std::floor(window[d] / 2.5);
        f[d] = n[d] == 1 || !(b > 1) ? 1 : static_cast<int>(b);
        m[d] = (n[d] + f[d] - 1) / f[d];
        sigma[d] = window[d] / f[d];
    }
    const long cvox = long(m[0]) * m[1] * m[2];
    std::vector<float> sums(5 * cvox, 0.0f);
    for (int K = 0; K < m[2]; ++K)
        for (int J = 0; J < m[1]; ++J)
            for (int I = 0; I < m[0]; ++I) {
                float s[5];
                for (int k = K * f[2]; k < std::min(n[2], (K + 1) * f[2]); ++k) {
                    float sj[5];
                    for (int j = J * f[1]; j < std::min(n[1], (J + 1) * f[1]); ++j) {
                        float si[5];
                        for (int i = I * f[0]; i < std::min(n[0], (I + 1) * f[0]); ++i) {
                            const long x = (long(k) * n[1] + j) * n[0] + i;
                            const float mk = M[x], am = A[x] * mk;
                            const float v[5] = {mk, W[x] * mk, am, am * W[x], am * A[x]};
                            for (int q = 0; q < 5; ++q) si[q] = i == I * f[0] ? v[q] : si[q] + v[q];
                        }
                        for (int q = 0; q < 5; ++q) sj[q] = j == J * f[1] ? si[q] : sj[q] + si[q];
                    }
                    for (int q = 0; q < 5; ++q) s[q] = k == K * f[2] ? sj[q] : s[q] + sj[q];
                }
                for (int q = 0; q < 5; ++q) sums[q * cvox + (long(K) * m[1] + J) * m[0] + I] = s[q];
            }
    float *F[5];
    for (int q = 0; q < 5; ++q) F[q] = sums.data() + q * cvox;
    const level::Grid c{m[0], m[1], m[2]};
    level::detail::Smoother sm;
    EXPECT_TRUE(level::detail::makesmoother(sm, c, sigma, level::detail::Path::Sse2));
    EXPECT_TRUE(level::detail::smoothfields(F, 5, c, sm, 1));
    const float eps = static_cast<float>(1e-6 * f[0] * f[1] * f[2]);
    for (long x = 0; x < cvox; ++x) {
        const float mass = F[0][x] + eps;
        const float mW = F[1][x] / mass, mA = F[2][x] / mass;
        const float cAW = F[3][x] / mass - mA * mW, vA = F[4][x] / mass - mA * mA;
        const float a = std::min(std::max((cAW + 0.01f) / (vA + 0.01f), 0.5f), 2.0f);
        F[0][x] = a;
        F[1][x] = mW;
        F[2][x] = mA;
    }
    // The block centres (f + 1) / 2, f + (f + 1) / 2, ... below and above
    // position i, kept within the grid, and the weight of the one above.
    const auto centres = [&](int d, int i, int &lo, int &hi, float &w) {
        if (f[d] == 1) {
            lo = hi = i;
            w = 0;
            return;
        }
        double t = (double(i + 1) - (f[d] + 1) / 2.0) / f[d] + 1;
        t = std::min(std::max(t, 1.0), double(m[d]));
        double l = std::min(std::floor(t), double(std::max(m[d] - 1, 1)));
        lo = int(l) - 1;
        hi = int(std::min(l + 1, double(m[d]))) - 1;
        w = static_cast<float>(t - l);
    };
    const float tau2 = static_cast<float>(tau * tau);
    std::vector<float> It(A.size());
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                int I[2], J[2], K[2];
                float wi, wj, wk;
                centres(0, i, I[0], I[1], wi);
                centres(1, j, J[0], J[1], wj);
                centres(2, k, K[0], K[1], wk);
                float v[3];
                for (int q = 0; q < 3; ++q) {
                    const auto at = [&](int a, int b, int e) {
                        return F[q][(long(K[e]) * m[1] + J[b]) * m[0] + I[a]];
                    };
                    const auto row = [&](int b, int e) {
                        return f[0] > 1 ? at(0, b, e) * (1 - wi) + at(1, b, e) * wi : at(0, b, e);
                    };
                    const auto col = [&](int e) {
                        return f[1] > 1 ? row(0, e) * (1 - wj) + row(1, e) * wj : row(0, e);
                    };
                    v[q] = f[2] > 1 ? col(0) * (1 - wk) + col(1) * wk : col(0);
                }
                const long x = (long(k) * n[1] + j) * n[0] + i;
                const float D = (v[0] - 1) * (A[x] - v[2]) + (v[1] - v[2]);
                const float D2 = D * D;
                It[x] = (W[x] - (A[x] + D * (D2 / (D2 + tau2)))) * M[x];
            }
    return It;
}

// The matching gives the bits of one block and one voxel at a time: windows
// whose blocks are 1 to 12 voxels along each axis (a last block short or
// not), grids of one row, one slice and several, a mask, on one thread and
// on three.
TEST(FlowLevelKernel, TheMatchingGivesTheBitsOfOneVoxelAtATime)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> value(-1, 1);
    std::bernoulli_distribution in(0.8);
    const int grids[][3] = {{40, 30, 20}, {17, 5, 23}, {1, 12, 9}, {64, 3, 2}, {9, 11, 1}, {33, 1, 7}};
    const double windows[][3] = {{1, 1, 1}, {3, 6, 6}, {2.4, 7, 12}, {12, 1, 5}, {30, 10, 30}};
    for (const auto &n : grids)
        for (const auto &window : windows) {
            const long size = long(n[0]) * n[1] * n[2];
            std::vector<float> A(size), W(size), M(size), It(size);
            for (long x = 0; x < size; ++x) {
                A[x] = value(rng);
                W[x] = 0.7f * A[x] + 0.3f * value(rng);
                M[x] = in(rng) ? 1.0f : 0.0f;
            }
            const std::vector<float> want = matchingof(A, W, M, n, window, 0.1);
            level::WarpSpec p;
            p.local = true;
            std::copy(window, window + 3, p.window);
            p.tau = 0.1;
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " +
                             std::to_string(n[2]) + ", window " + std::to_string(window[0]) + " " +
                             std::to_string(window[1]) + " " + std::to_string(window[2]) + ", " +
                             std::to_string(threads) + " threads");
                ASSERT_TRUE(level::detail::matchlevel(A.data(), W.data(), M.data(), It.data(),
                                                      level::Grid{n[0], n[1], n[2]}, p, threads,
                                                      level::detail::Path::Sse2));
                EXPECT_TRUE(samebits(It, want));
            }
        }
}

// The residual at a point inside whose sample is b, in the order of the
// warp's roundings: the sample blended in as A + (b - A), then taken against A.
float warped(float b, float a)
{
    const float w = a + (b - a) * 1.0f;
    return (w - a) * 1.0f;
}

// A mask takes its voxels out of the data term: M and It are 0 there, the
// warped volume is the same (without the matching, which fits over the
// voxels left), the residual is the mean over the rest, and the tensor,
// without integration, is 0 there. A mask of ones is no mask, to the bit.
TEST(FlowLevel, AMaskTakesItsVoxelsOutOfTheDataTerm)
{
    std::mt19937 rng(8);
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "same");
        const Level l = randomlevel(rng, 9, 7, 6);
        Params p;
        p.what = kWarp;
        p.local = local;
        const Result all = run(l, p);
        p.mask.resize(l.size());
        for (size_t x = 0; x < l.size(); ++x) p.mask[x] = (x * 7919) % 5 != 0 ? 1.0f : 0.0f;
        p.maskdims = l.dims;
        const Result some = run(l, p);
        ASSERT_EQ(some.fields.size(), 3u);
        double total = 0, inside = 0;
        for (size_t x = 0; x < l.size(); ++x) {
            ASSERT_EQ(some.fields[2][x], all.fields[2][x] * p.mask[x]) << "M at " << x;
            if (!local) {
                ASSERT_EQ(floatbits(some.fields[0][x]), floatbits(all.fields[0][x])) << "W at " << x;
                ASSERT_EQ(some.fields[1][x], all.fields[1][x] * p.mask[x]) << "It at " << x;
            } else if (p.mask[x] == 0) {
                ASSERT_EQ(some.fields[1][x], 0.0f) << "It at " << x;
            }
            total += std::fabs(double(some.fields[1][x]));
            inside += some.fields[2][x];
        }
        p.what = kResidual;
        EXPECT_NEAR(run(l, p).res, total / inside, 1e-12 * total / inside);
        p.what = kTensor;
        p.rho = 0;
        const Result tensor = run(l, p);
        ASSERT_EQ(tensor.fields.size(), 9u);
        for (size_t x = 0; x < l.size(); ++x) {
            if (p.mask[x] != 0) continue;
            for (int q = 0; q < 9; ++q) ASSERT_EQ(tensor.fields[q][x], 0.0f) << "J" << q << " at " << x;
        }
        // An all-ones mask is no mask, to the bit.
        std::fill(p.mask.begin(), p.mask.end(), 1.0f);
        for (Op what : {kWarp, kTensor, kStep, kRigid}) {
            p.what = what;
            Params none = p;
            none.mask.clear();
            Result with = run(l, p), without = run(l, none);
            if (what == kStep) {
                dropseconds(with);
                dropseconds(without);
            }
            EXPECT_TRUE(sameresult(with, without)) << opname(what);
        }
    }
}

// Known warps: the identity, a shift by one row (as a field and as T), and a
// field that takes every point out.
TEST(FlowLevel, KnownWarpsGiveTheirResiduals)
{
    std::mt19937 rng(3);
    const Level base = randomlevel(rng, 6, 5, 4);
    const size_t n = base.size();
    Params p;
    p.what = kWarp;
    for (bool correct : {false, true}) {
        p.correct = correct;
        SCOPED_TRACE(correct ? "with the correction" : "without the correction");

        // No field (and scale 0 whatever the field): W - A is B - A everywhere.
        Level still = base;
        std::fill(still.u.begin(), still.u.end(), 0.0f);
        std::fill(still.v.begin(), still.v.end(), 0.0f);
        std::fill(still.w.begin(), still.w.end(), 0.0f);
        Params zero = p;
        zero.factor = 0;
        for (const Result &r : {run(still, p), run(base, zero)}) {
            ASSERT_EQ(r.fields.size(), 3u);
            for (size_t x = 0; x < n; ++x) {
                const float d = warped(base.B[x], base.A[x]);
                ASSERT_EQ(floatbits(r.fields[1][x]), floatbits(d)) << "It at " << x;
                ASSERT_EQ(floatbits(r.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
                ASSERT_EQ(r.fields[2][x], 1.0f) << "M at " << x;
            }
        }

        // One row down: the last row leaves the volume, W is A and It 0 there.
        Level shifted = still;
        std::fill(shifted.u.begin(), shifted.u.end(), 1.0f);
        Params affine = p;
        affine.affine = true;
        affine.T[9] = 1;  // T(1, 4)
        const Result byfield = run(shifted, p), bymap = run(still, affine);
        EXPECT_TRUE(sameresult(byfield, bymap));
        ASSERT_EQ(byfield.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            const bool last = x % 6 == 5;
            const float d = last ? 0.0f : warped(base.B[x + 1], base.A[x]);
            ASSERT_EQ(floatbits(byfield.fields[1][x]), floatbits(d)) << "It at " << x;
            ASSERT_EQ(floatbits(byfield.fields[0][x]), floatbits(base.A[x] + d)) << "W at " << x;
            ASSERT_EQ(byfield.fields[2][x], last ? 0.0f : 1.0f) << "M at " << x;
        }

        // T = [I 0] is the grid itself.
        Params identity = p;
        identity.affine = true;
        EXPECT_TRUE(sameresult(run(base, identity), run(base, p)));

        // Every point out: W is A, It and M are 0, the residual is NaN.
        Params away = p;
        away.factor = 1e6;
        const Result out = run(base, away);
        ASSERT_EQ(out.fields.size(), 3u);
        for (size_t x = 0; x < n; ++x) {
            ASSERT_EQ(floatbits(out.fields[0][x]), floatbits(base.A[x])) << "W at " << x;
            ASSERT_EQ(out.fields[1][x], 0.0f) << "It at " << x;
            ASSERT_EQ(floatbits(out.fields[2][x]), 0u) << "M at " << x;
        }
        away.what = kResidual;
        EXPECT_TRUE(std::isnan(run(base, away).res));
    }
}

// res is the mean |It| over the points inside, the same from the residual and the tensor.
TEST(FlowLevel, ResidualIsTheMeanAbsoluteResidualInside)
{
    std::mt19937 rng(4);
    for (const std::vector<int> &n : {std::vector<int>{40, 30, 60}, {9, 11, 1}, {200, 170, 3}})
        for (bool local : {false, true}) {
            const Level l = randomlevel(rng, n[0], n[1], n[2]);
            Params p;
            p.local = local;
            p.window[0] = p.window[1] = p.window[2] = 6;
            p.what = kWarp;
            SCOPED_TRACE(describe(l, p));
            const Result warp = run(l, p);
            ASSERT_EQ(warp.fields.size(), 3u);
            double total = 0, inside = 0;
            for (size_t x = 0; x < l.size(); ++x) {
                total += std::fabs(double(warp.fields[1][x]));
                inside += warp.fields[2][x];
            }
            p.what = kResidual;
            const double res = run(l, p).res;
            p.what = kTensor;
            EXPECT_TRUE(sameres(run(l, p).res, res));
            EXPECT_GT(inside, 0);
            EXPECT_NEAR(res, total / inside, 1e-12 * res);
        }
}
// The global mapping (bins): the fixed volume mapped onto the warped one by
// the mean of W over each bin of A's values, linear between the bins'
// centres. A moving volume that is any function of the fixed one leaves
// only the rounding of that fit; the residual is what the definition gives,
// and the same bits for any thread count.
TEST(FlowLevel, TheMappingFitsAnyFunctionOfTheFixedVolume)
{
    std::mt19937 rng(5);
    Level l = randomlevel(rng, 13, 11, 9);
    for (size_t x = 0; x < l.size(); ++x) {
        l.B[x] = std::cos(2 * l.A[x]);
        l.u[x] = l.v[x] = l.w[x] = 0;
    }
    Params p;
    p.what = kWarp;
    p.correct = false;
    const Result plain = run(l, p);
    p.bins = 64;
    const Result mapped = run(l, p);
    double before = 0, after = 0;
    for (size_t x = 0; x < l.size(); ++x) {
        before += std::fabs(plain.fields[1][x]) / l.size();
        after += std::fabs(mapped.fields[1][x]) / l.size();
    }
    EXPECT_GT(before, 0.5);
    EXPECT_LT(after, 0.01);

    // The definition, on 8 bins.
    p.bins = 8;
    const Result eight = run(l, p);
    const float lo = *std::min_element(l.A.begin(), l.A.end()),
                hi = *std::max_element(l.A.begin(), l.A.end());
    std::vector<double> sum(8), count(8);
    for (size_t x = 0; x < l.size(); ++x) {
        const int q = std::min(7, int((double(l.A[x]) - lo) * 8 / (double(hi) - lo)));
        sum[q] += eight.fields[0][x];
        count[q] += 1;
    }
    for (size_t x = 0; x < l.size(); x += 7) {
        const double t = std::min(7.0, std::max(0.0, (double(l.A[x]) - lo) * 8 / (double(hi) - lo) - 0.5));
        const int q = std::min(6, int(t));
        const double g = sum[q] / count[q] + (t - q) * (sum[q + 1] / count[q + 1] - sum[q] / count[q]);
        EXPECT_NEAR(eight.fields[1][x], eight.fields[0][x] - g, 1e-5) << x;
    }

    l = randomlevel(rng, 40, 30, 60);
    for (Op what : {kTensor, kResidual}) {
        p.what = what;
        p.bins = 16;
        p.local = what == kTensor;
        p.threads = 1;
        const Result one = run(l, p);
        for (int threads : kThreadCounts) {
            p.threads = threads;
            EXPECT_TRUE(sameresult(run(l, p), one)) << opname(what) << ", " << threads << " threads";
        }
    }
}
// The data term of channels is the sum of theirs: without integration each
// tensor field is the channels' fields added in single, their residual the
// mean of theirs, and the warp of each channel that of the channel alone;
// the rigid step's sums are theirs added; with integration, a channel twice
// gives twice its tensor, to the bit; any thread count gives the same bits.
TEST(FlowLevelChannels, TheDataTermOfChannelsIsTheSumOfTheirs)
{
    std::mt19937 rng(11);
    for (const std::vector<int> &n : {std::vector<int>{9, 8, 7}, {12, 10, 1}}) {
        const Level a = randomlevel(rng, n[0], n[1], n[2]);
        Level b = randomlevel(rng, n[0], n[1], n[2]);
        b.u = a.u;
        b.v = a.v;
        b.w = a.w;
        const std::vector<int> four{a.n1, a.n2, a.n3, 2};
        SCOPED_TRACE(describe(a, Params()));
        Params p;
        p.rho = 0;
        p.local = true;
        const Result ta = run(a, p), tb = run(b, p), two = call(channelsof(a, b), p, a.dims);
        ASSERT_EQ(two.fields.size(), 9u);
        for (int q = 0; q < 9; ++q) {
            std::vector<float> sum(ta.fields[q].size());
            for (size_t x = 0; x < sum.size(); ++x) sum[x] = ta.fields[q][x] + tb.fields[q][x];
            EXPECT_TRUE(samebits(two.fields[q], sum)) << "J field " << q + 1;
        }
        EXPECT_TRUE(sameres(two.res, (ta.res + tb.res) / 2));

        p.what = kWarp;
        const Result wa = run(a, p), wb = run(b, p), w2 = call(channelsof(a, b), p, four);
        for (int q = 0; q < 3; ++q) {
            std::vector<float> both = wa.fields[q];
            both.insert(both.end(), wb.fields[q].begin(), wb.fields[q].end());
            EXPECT_TRUE(samebits(w2.fields[q], both)) << "warp output " << q + 1;
        }

        p.what = kRigid;
        p.local = false;
        const Result ra = run(a, p), rb = run(b, p), r2 = call(channelsof(a, b), p, a.dims);
        const std::vector<double> ha = [&] { std::vector<double> h{ra.res}; h.insert(h.end(), ra.rest.begin(), ra.rest.end()); return h; }();
        const std::vector<double> hb = [&] { std::vector<double> h{rb.res}; h.insert(h.end(), rb.rest.begin(), rb.rest.end()); return h; }();
        std::vector<double> h2{r2.res};
        h2.insert(h2.end(), r2.rest.begin(), r2.rest.end());
        ASSERT_EQ(h2.size(), 42u);
        for (size_t i = 0; i < h2.size(); ++i)
            EXPECT_NEAR(h2[i], ha[i] + hb[i], 1e-9 * (std::fabs(ha[i]) + std::fabs(hb[i]) + 1)) << i;

        p.what = kTensor;
        p.rho = 2;
        const Result t1 = run(a, p), twice = call(channelsof(a, a), p, a.dims);
        for (int q = 0; q < 9; ++q) {
            std::vector<float> doubled(t1.fields[q]);
            for (float &x : doubled) x *= 2;
            EXPECT_TRUE(samebits(twice.fields[q], doubled)) << "J field " << q + 1;
        }
        EXPECT_TRUE(sameres(twice.res, t1.res));
        for (Op what : {kTensor, kStep, kRigid}) {
            p.what = what;
            p.threads = 1;
            const auto timeless = [&] {
                Result r = call(channelsof(a, b), p, a.dims);
                if (what == kStep) dropseconds(r);
                return r;
            };
            const Result one = timeless();
            for (int threads : kThreadCounts) {
                p.threads = threads;
                EXPECT_TRUE(sameresult(timeless(), one)) << opname(what) << ", " << threads << " threads";
            }
        }
    }
}
// 'scaling' makes in the module the volumes 'normalise' makes: every warp
// operation on B and A as given, with each one's mean and factor, gives the
// bits it gives on the scaled volumes, for one channel and two, with the
// robust weights, the map and local matching, on any thread count.
TEST(FlowLevel, ScalingInTheModuleGivesTheBitsOfTheScaledVolumes)
{
    std::mt19937 rng(23);
    for (const std::vector<int> &n : {std::vector<int>{9, 8, 7}, {12, 10, 1}}) {
        Level raw = randomlevel(rng, n[0], n[1], n[2]);
        // Intensities of a scan: an offset, a range of hundreds.
        for (float &x : raw.B) x = 400 + 150 * x;
        for (float &x : raw.A) x = 380 + 120 * x;
        SCOPED_TRACE(describe(raw, Params()));
        const level::Grid g{raw.n1, raw.n2, raw.n3};
        // Each volume scaled on its own (the two differ, so an exchange shows).
        Level scaled = raw;
        double sb[2], sa[2];
        std::vector<float> spare(raw.size());
        ASSERT_TRUE(level::normaliselevel(raw.B.data(), raw.B.data(), g, 1, scaled.B.data(), spare.data(), sb));
        ASSERT_TRUE(level::normaliselevel(raw.A.data(), raw.A.data(), g, 1, scaled.A.data(), spare.data(), sa));
        ASSERT_NE(sb[0], sa[0]);
        {
            // The module's third output of 'normalise' is that mean and factor.
            Params p;
            p.what = kNormalise;
            const Words words = wordsof("normalise", namedof(p));
            std::vector<Array> in;
            for (int q = 0; q < 2; ++q) in.push_back(makesingle(raw.dims, raw.A));
            ModuleCall c = callmodule(flowlevelmodule(), 3, inputs(words, in));
            ASSERT_FALSE(c.outcome.raised) << c.outcome.message;
            ASSERT_EQ(c.outputs[2].size(), 2u);
            const double *m = static_cast<const double *>(mxGetData(c.outputs[2].get()));
            EXPECT_TRUE(sameres(m[0], sa[0]));
            EXPECT_TRUE(sameres(m[1], sa[1]));
            EXPECT_TRUE(samebits(c.outputs[0].values(), scaled.A));
        }
        const std::vector<double> scaling{sb[0], sb[1], sa[0], sa[1]};
        Level other = randomlevel(rng, n[0], n[1], n[2]);
        other.u = raw.u;
        other.v = raw.v;
        other.w = raw.w;
        Level otherscaled = other;
        for (size_t x = 0; x < other.size(); ++x) {
            otherscaled.B[x] = static_cast<float>((double(other.B[x]) - sb[0]) * sb[1]);
            otherscaled.A[x] = static_cast<float>((double(other.A[x]) - sa[0]) * sa[1]);
        }
        for (Op what : {kWarp, kResidual, kTensor, kStep, kRigid})
            for (int threads : {1, 3}) {
                Params p;
                p.what = what;
                p.threads = threads;
                p.affine = true;
                p.T[9] = 0.4;
                p.local = what != kRigid;
                const auto timeless = [&](const std::vector<Array> &in, const Params &q,
                                          const std::vector<int> &shape) {
                    Result r = call(in, q, shape);
                    if (what == kStep) dropseconds(r);
                    return r;
                };
                Params given = p;
                given.scaling = scaling;
                EXPECT_TRUE(sameresult(timeless(inputsof(raw, given), given, raw.dims),
                                       timeless(inputsof(scaled, p), p, raw.dims)))
                    << opname(what) << ", " << threads << " threads";
                const std::vector<int> shape =
                    what == kWarp ? std::vector<int>{raw.n1, raw.n2, raw.n3, 2} : raw.dims;
                EXPECT_TRUE(sameresult(timeless(channelsof(raw, other), given, shape),
                                       timeless(channelsof(scaled, otherscaled), p, shape)))
                    << opname(what) << " of two channels, " << threads << " threads";
            }
    }
}

}  // namespace
