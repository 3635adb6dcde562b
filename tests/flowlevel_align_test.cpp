// The measure of alignment (level/align.cpp): the normalised gradient
// fields of A and of B warped as 'warp' warps it, against a plain reference
// to the bit; known alignments; the voxels counted, the edge scales and the
// weights of the gradients' components.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flowlevelfixtures.h"
#include "reference.h"

namespace {

using namespace flowleveltest;

// B at the points of p's field and global motion, each coordinate kept
// within [1, extent], sampled by the reference sampler.
std::vector<float> warpof(const Level &l, const Params &p)
{
    const size_t n = l.size();
    std::vector<float> R(n), C(n), S(n), W(n);
    const float f = static_cast<float>(p.factor);
    const auto keep = [](float x, int e) {
        return x < 1.0f ? 1.0f : (x > float(e) ? float(e) : x);
    };
    for (int k = 0; k < l.n3; ++k)
        for (int j = 0; j < l.n2; ++j)
            for (int i = 0; i < l.n1; ++i) {
                const size_t x = (size_t(k) * l.n2 + j) * l.n1 + i;
                float r = float(i + 1), c = float(j + 1), s = float(k + 1);
                if (p.affine) {
                    const double a = i + 1, b = j + 1, z = k + 1;
                    const double *T = p.T;
                    r = float(T[0] * a + T[3] * b + (T[6] * z + T[9]));
                    c = float(T[1] * a + T[4] * b + (T[7] * z + T[10]));
                    s = float(T[2] * a + T[5] * b + (T[8] * z + T[11]));
                }
                R[x] = keep(r + l.u[x] * f, l.n1);
                C[x] = keep(c + l.v[x] * f, l.n2);
                S[x] = keep(s + l.w[x] * f, l.n3);
            }
    refsamplevolume(l.B.data(), l.n1, l.n2, l.n3, C.data(), R.data(), S.data(), W.data(), l.n1,
                    l.n2, l.n3);
    return W;
}

// The measure as its interface states it, in plain loops: [m, eA, eW].
std::vector<double> reference(const Level &l, const Params &p)
{
    const std::vector<float> W = warpof(l, p);
    const long n1 = l.n1, n2 = l.n2, n3 = l.n3, plane = n1 * n2;
    const auto gradient = [&](const std::vector<float> &V, long i, long j, long k, double d[3]) {
        const long x = (k * n2 + j) * n1 + i;
        const double *a = p.axes;
        d[0] = i > 0 && i < n1 - 1 ? a[0] * (0.5 * (double(V[x + 1]) - double(V[x - 1]))) : 0.0;
        d[1] = j > 0 && j < n2 - 1 ? a[1] * (0.5 * (double(V[x + n1]) - double(V[x - n1]))) : 0.0;
        d[2] = k > 0 && k < n3 - 1 ? a[2] * (0.5 * (double(V[x + plane]) - double(V[x - plane])))
                                   : 0.0;
    };
    const auto sq = [](const double d[3]) { return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]; };
    const auto counted = [&](long x) { return p.mask.empty() || p.mask[x] != 0; };
    // Blocks of max(1, floor(2^15 / plane)) slices; each summed voxel by
    // voxel, then the blocks in order.
    const long nb = std::min(n3, std::max(1L, 32768 / plane));
    double la = 0, lb = 0, count = 0;
    for (long k0 = 0; k0 < n3; k0 += nb) {
        double s[3] = {0, 0, 0};
        for (long k = k0; k < std::min(n3, k0 + nb); ++k)
            for (long j = 0; j < n2; ++j)
                for (long i = 0; i < n1; ++i) {
                    if (!counted((k * n2 + j) * n1 + i)) continue;
                    double d[3];
                    gradient(l.A, i, j, k, d);
                    s[0] += std::sqrt(sq(d));
                    gradient(W, i, j, k, d);
                    s[1] += std::sqrt(sq(d));
                    s[2] += 1;
                }
        la += s[0];
        lb += s[1];
        count += s[2];
    }
    const double eA = p.edge * (count > 0 ? la / count : 0.0);
    const double eW = p.edge * (count > 0 ? lb / count : 0.0);
    double total = 0, voxels = 0;
    for (long k0 = 0; k0 < n3; k0 += nb) {
        double s = 0, c = 0;
        for (long k = k0; k < std::min(n3, k0 + nb); ++k)
            for (long j = 0; j < n2; ++j)
                for (long i = 0; i < n1; ++i) {
                    const long x = (k * n2 + j) * n1 + i;
                    if (!counted(x)) continue;
                    c += 1;
                    double a[3], b[3];
                    gradient(l.A, i, j, k, a);
                    gradient(W, i, j, k, b);
                    const double dot = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
                    const double den = (sq(a) + eA * eA) * (sq(b) + eW * eW);
                    if (den > 0) s += dot * dot / den;
                }
        total += s;
        voxels += c;
    }
    return {total / voxels, eA, eW};
}

std::vector<double> measured(const Level &l, Params p)
{
    p.what = kAlign;
    const Result r = run(l, p);
    std::vector<double> m{r.res};
    m.insert(m.end(), r.rest.begin(), r.rest.end());
    return m;
}

// A smooth pattern on a grid: B the pattern at x - d, A at x, so that the
// field d aligns them.
Level patterned(int n1, int n2, int n3, const double d[3])
{
    Level l;
    l.n1 = n1;
    l.n2 = n2;
    l.n3 = n3;
    l.dims = n3 > 1 ? std::vector<int>{n1, n2, n3} : std::vector<int>{n1, n2};
    const auto f = [](double r, double c, double s) {
        return std::sin(r * 0.9) * std::cos(c * 0.7) + std::sin(s * 0.8 + r * 0.5);
    };
    for (int k = 1; k <= n3; ++k)
        for (int j = 1; j <= n2; ++j)
            for (int i = 1; i <= n1; ++i) {
                l.A.push_back(static_cast<float>(f(i, j, k)));
                l.B.push_back(static_cast<float>(f(i - d[0], j - d[1], k - d[2])));
                l.u.push_back(static_cast<float>(d[0]));
                l.v.push_back(static_cast<float>(d[1]));
                l.w.push_back(static_cast<float>(d[2]));
            }
    return l;
}

// The module (the widest lanes) and the kernel on the baseline's give the
// reference's bits: grids of one block and of several,
// thin axes and one slice, points that leave the volume, a global motion, a
// mask, a negative scale, values over twelve decades, edge scales from tiny
// to large and the gradients' components weighted (an axis left out, one
// halved).
TEST(FlowLevelAlign, TheMeasureIsTheReferencesToTheBit)
{
    std::mt19937 rng(45);
    const std::vector<std::vector<int>> grids = {{9, 8, 7},  {40, 30, 60}, {1, 12, 9}, {2, 14, 6},
                                                 {17, 3, 1}, {12, 1, 40},  {3, 3, 3},  {1, 1, 5}};
    for (const std::vector<int> &n : grids)
        for (int config = 0; config < 7; ++config) {
            Level l = randomlevel(rng, n[0], n[1], n[2], 1.5, config == 4);
            Params p;
            if (config == 1)  // points far out on every side
                for (size_t x = 0; x < l.size(); ++x) l.u[x] *= 8;
            p.affine = config == 2;
            if (p.affine) {
                const double T[12] = {0.98, 0.05, -0.02, -0.04, 1.01, 0.03,
                                      0.01, -0.02, 0.99, 0.4,  -0.3, 0.6};
                std::copy(T, T + 12, p.T);
            }
            if (config == 3) {
                p.maskdims = l.dims;
                std::bernoulli_distribution in(0.6);
                for (size_t x = 0; x < l.size(); ++x) p.mask.push_back(in(rng) ? 1.0f : 0.0f);
            }
            p.factor = config == 4 ? -0.7 : 1;
            p.edge = config == 0 ? 1e-6 : config == 2 ? 1000 : 1;
            if (config == 5) p.axes[2] = 0;
            if (config == 6) {
                p.axes[0] = 0.5;
                p.axes[1] = 0;
            }
            SCOPED_TRACE(describe(l, p) + ", config " + std::to_string(config));
            const std::vector<double> want = reference(l, p), got = measured(l, p);
            ASSERT_EQ(got.size(), 3u);
            for (int q = 0; q < 3; ++q) EXPECT_TRUE(sameres(got[q], want[q])) << "output " << q + 1;
            EXPECT_GE(got[0], 0);
            EXPECT_LE(got[0], 1);
            // The kernel on the baseline's lanes (the module takes the
            // widest), on one thread and on three.
            level::WarpSpec spec;
            spec.f = static_cast<float>(p.factor);
            spec.affine = p.affine;
            std::copy(p.T, p.T + 12, spec.T);
            spec.mask = p.mask.empty() ? nullptr : p.mask.data();
            for (int threads : {1, 3}) {
                double m = 0, scales[2];
                ASSERT_TRUE(level::alignlevel(l.B.data(), l.A.data(), l.u.data(), l.v.data(),
                                              l.w.data(), level::Grid{l.n1, l.n2, l.n3}, spec,
                                              p.edge, p.axes, threads, &m, scales,
                                              level::Lanes::Baseline));
                EXPECT_TRUE(sameres(m, want[0])) << "baseline, " << threads << " threads";
                EXPECT_TRUE(sameres(scales[0], want[1])) << "baseline, " << threads << " threads";
                EXPECT_TRUE(sameres(scales[1], want[2])) << "baseline, " << threads << " threads";
            }
        }
}

// Known alignments: a volume against itself is near 1 with small edge
// scales, and the aligning field ranks above none and above a wrong one;
// the measure does not change with the volumes' intensity scales (the edge
// scales follow them); a mask of none gives NaN, one of one voxel a term.
TEST(FlowLevelAlign, KnownAlignmentsGiveTheirMeasures)
{
    const double none[3] = {0, 0, 0}, d[3] = {0.6, -0.4, 0.3};
    Params p;
    p.edge = 1e-4;
    const Level same = patterned(24, 20, 16, none);
    const double self = measured(same, p)[0];
    EXPECT_GT(self, 0.99);
    EXPECT_LE(self, 1.0);

    p.edge = 1;
    Level l = patterned(24, 20, 16, d);
    const double aligned = measured(l, p)[0];
    Level zero = l, wrong = l;
    std::fill(zero.u.begin(), zero.u.end(), 0.0f);
    std::fill(zero.v.begin(), zero.v.end(), 0.0f);
    std::fill(zero.w.begin(), zero.w.end(), 0.0f);
    for (auto *f : {&wrong.u, &wrong.v, &wrong.w})
        for (float &x : *f) x = -x;
    const double unmoved = measured(zero, p)[0], opposite = measured(wrong, p)[0];
    EXPECT_GT(aligned, unmoved + 0.01);
    EXPECT_GT(unmoved, opposite + 0.01);

    // Scaled and offset intensities: the same measure, to rounding.
    Level scaled = l;
    for (float &x : scaled.B) x = 250 * x + 1000;
    for (float &x : scaled.A) x = -0.01f * x;
    const std::vector<double> m = measured(l, p), ms = measured(scaled, p);
    EXPECT_NEAR(ms[0], m[0], 1e-5 * m[0]);
    EXPECT_NEAR(ms[1], 0.01 * m[1], 1e-5 * m[1]);
    EXPECT_NEAR(ms[2], 250 * m[2], 1e-3 * m[2]);

    // The third axis left out: the aligning field still ranks above none; a
    // pair that changes along that axis alone has no gradient left (0); all
    // three weights halved change nothing (the edge scales halve with the
    // gradients).
    Params inplane = p;
    inplane.axes[2] = 0;
    EXPECT_GT(measured(l, inplane)[0], measured(zero, inplane)[0] + 0.01);
    Level layers = zero;
    for (int k = 0; k < l.n3; ++k)
        for (int x = 0; x < l.n1 * l.n2; ++x) {
            layers.A[size_t(k) * l.n1 * l.n2 + x] = std::sin(0.8f * float(k));
            layers.B[size_t(k) * l.n1 * l.n2 + x] = std::sin(0.8f * float(k) + 0.3f);
        }
    EXPECT_GT(measured(layers, p)[0], 0.1);
    EXPECT_EQ(measured(layers, inplane)[0], 0.0);
    Params halved = p;
    for (double &a : halved.axes) a = 0.5;
    EXPECT_NEAR(measured(l, halved)[0], aligned, 1e-12);

    p.maskdims = l.dims;
    p.mask.assign(l.size(), 0.0f);
    EXPECT_TRUE(std::isnan(measured(l, p)[0]));
    // One voxel of the mask inside, with a gradient: a mean over it alone.
    p.mask[(5 * l.n2 + 7) * l.n1 + 9] = 1;
    const double one = measured(l, p)[0];
    EXPECT_GT(one, 0);
    EXPECT_LE(one, 1);
}

}  // namespace
