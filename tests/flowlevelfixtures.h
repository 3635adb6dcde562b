#pragma once

// What the tests of flowlevel share: the module loaded by file name and
// called as a host calls it, its operations as flow3d calls them (Params, by
// the module's own table), random levels, and results compared bit for bit.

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

#include "flowleveltable.h"
#include "hostarrays.h"
#include "levelwork.h"
#include "parallel.h"
#include "testutil.h"

namespace flowleveltest {

using flowlevel::kAlign;
using flowlevel::kDescribe;
using flowlevel::kExpand;
using flowlevel::kFinish;
using flowlevel::kInvert;
using flowlevel::kNoise;
using flowlevel::kNormalise;
using flowlevel::kReduce;
using flowlevel::kResample;
using flowlevel::kResidual;
using flowlevel::kRigid;
using flowlevel::kSmooth;
using flowlevel::kStep;
using flowlevel::kTensor;
using flowlevel::kWarp;
using flowlevel::Op;

inline mexFunctionPtr flowlevelmodule()
{
    static const mexFunctionPtr fn = loadmodule(FLOWLEVEL_MODULE);
    return fn;
}

// ---- inputs --------------------------------------------------------------

inline const char *opname(Op what) { return flowlevel::kOperations[what].name; }

// Outputs of each operation (at most, for the single ones).
inline int outputsof(Op what) { return flowlevel::kOperations[what].outputs; }

// A call's parameters, as flow3d gives them; each operation passes those it
// reads.
struct Params {
    Op what = kTensor;
    double factor = 1;
    bool correct = true;
    bool robust = true;
    double epsilon = 0.2;
    double gain = 10;
    double rho = 2;
    bool local = false;
    double window[3] = {3, 3, 3};
    double shrink = 0.02;
    int threads = 1;
    bool affine = false;  // the map T is passed as 'motion' or 'map' (else [])
    double T[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // 3x4, column-major
    double size[3] = {1, 1, 1};  // the result's grid (reduce, expand, resample, describe)
    double sweeps = 4, alpha = 0.3, omega = 1.8;  // the solver's
    double units[3] = {1, 1, 1};
    double centre[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};  // the rigid step's
    double sigma = 2;    // smooth, describe
    std::vector<float> mask;  // the voxels with a data term (empty: all), of maskdims
    std::vector<int> maskdims;
    double floor = 0.02;  // noise, describe
    int iterations = 12;  // invert
    double tolerance = 1e-4;
    int bins = 0;  // the warp's global intensity mapping (0: none)
    std::vector<double> scaling;  // B and A scaled in the module, [mB fB mA fA] (empty: [])
    double edge = 1;  // the measure's edge scales, in mean gradient lengths
    double axes[3] = {1, 1, 1};  // its weights of the gradients' components
};

inline Array doubles(const std::vector<double> &values, std::vector<int> dims = {})
{
    if (dims.empty()) dims = {1, static_cast<int>(values.size())};
    Array a = makearray(mxDOUBLE_CLASS, dims);
    std::copy(values.begin(), values.end(), static_cast<double *>(mxGetData(a.get())));
    return a;
}

inline Array flag(bool x)
{
    Array a = makearray(mxLOGICAL_CLASS, {1, 1});
    *static_cast<bool *>(mxGetData(a.get())) = x;
    return a;
}

using Named = std::vector<std::pair<std::string, Array>>;

// The parameters p.what reads, as name/value pairs.
inline Named namedof(const Params &p)
{
    Named n;
    const auto add = [&](const char *name, Array a) { n.emplace_back(name, std::move(a)); };
    const auto three = [](const double *x) { return doubles({x[0], x[1], x[2]}); };
    const auto warp = [&] {
        add("factor", doubles({p.factor}));
        add("correct", flag(p.correct));
        add("local", flag(p.local));
        add("window", three(p.window));
        add("shrink", doubles({p.shrink}));
        add("motion", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        add("mask", p.mask.empty() ? doubles({}, {0, 0}) : makesingle(p.maskdims, p.mask));
        add("bins", doubles({double(p.bins)}));
        add("scaling", p.scaling.empty() ? doubles({}, {0, 0}) : doubles(p.scaling));
    };
    switch (p.what) {
    case kStep:
        add("sweeps", doubles({p.sweeps}));
        add("alpha", doubles({p.alpha}));
        add("omega", doubles({p.omega}));
        add("units", three(p.units));
        [[fallthrough]];
    case kTensor:
        add("robust", flag(p.robust));
        add("gain", doubles({p.gain}));
        add("rho", doubles({p.rho}));
        [[fallthrough]];
    case kRigid:
        add("epsilon", doubles({p.epsilon}));
        if (p.what == kRigid) {
            add("centre", three(p.centre));
            add("spacing", three(p.spacing));
        }
        [[fallthrough]];
    case kWarp:
    case kResidual:
        warp();
        break;
    case kReduce:
    case kExpand:
        add("size", three(p.size));
        break;
    case kFinish:
        add("factor", doubles({p.factor}));
        add("motion", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        break;
    case kSmooth:
        add("sigma", doubles({p.sigma}));
        break;
    case kNoise:
        add("floor", doubles({p.floor}));
        break;
    case kInvert:
        add("iterations", doubles({double(p.iterations)}));
        add("tolerance", doubles({p.tolerance}));
        break;
    case kResample:
        add("map", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        add("size", three(p.size));
        break;
    case kDescribe:
        add("sigma", doubles({p.sigma}));
        add("floor", doubles({p.floor}));
        add("size", three(p.size));
        break;
    case kAlign:
        add("factor", doubles({p.factor}));
        add("motion", p.affine ? doubles({p.T, p.T + 12}, {3, 4}) : doubles({}, {0, 0}));
        add("mask", p.mask.empty() ? doubles({}, {0, 0}) : makesingle(p.maskdims, p.mask));
        add("edge", doubles({p.edge}));
        add("axes", three(p.axes));
        break;
    case kNormalise:
    case flowlevel::kOpCount:
        break;
    }
    add("threads", doubles({double(p.threads)}));
    return n;
}

// Everything of a call but its arrays: the operation's name and the
// parameters' names and values, in the order given.
struct Words {
    Array op;
    std::vector<Array> names, values;
};

inline Words wordsof(const char *op, Named named)
{
    Words w{makechars(op), {}, {}};
    for (auto &nv : named) {
        w.names.push_back(makechars(nv.first.c_str()));
        w.values.push_back(std::move(nv.second));
    }
    return w;
}

// The inputs of a call: the name, the arrays, then the name/value pairs.
inline std::vector<const mxArray *> inputs(const Words &w, const std::vector<Array> &arrays)
{
    std::vector<const mxArray *> in{w.op.get()};
    for (const Array &a : arrays) in.push_back(a.get());
    for (size_t i = 0; i < w.names.size(); ++i) {
        in.push_back(w.names[i].get());
        in.push_back(w.values[i].get());
    }
    return in;
}

// B, A, u, v, w on one grid.
struct Level {
    std::vector<int> dims;  // as the host shapes them
    int n1, n2, n3;
    std::vector<float> B, A, u, v, w;
    size_t size() const { return B.size(); }
};

// Images of moderate values and a field that takes the points near every
// border out of the volume; none along an axis of extent 1, off which any
// move takes a point.
inline Level randomlevel(std::mt19937 &rng, int n1, int n2, int n3, double field = 1.5,
                  bool wide = false)
{
    Level l;
    l.n1 = n1;
    l.n2 = n2;
    l.n3 = n3;
    l.dims = n3 > 1 ? std::vector<int>{n1, n2, n3} : std::vector<int>{n1, n2};
    const size_t n = static_cast<size_t>(n1) * n2 * n3;
    std::uniform_real_distribution<float> image(-2, 2), shift(float(-field), float(field));
    for (auto *img : {&l.B, &l.A}) {
        img->resize(n);
        for (float &x : *img) x = image(rng);
    }
    // Values over twelve decades: sums over the volume then depend on their order.
    std::uniform_real_distribution<float> decades(-6, 6);
    if (wide)
        for (float &x : l.B) x = x * std::pow(10.0f, decades(rng));
    const int extent[3] = {n1, n2, n3};
    std::vector<float> *fields[3] = {&l.u, &l.v, &l.w};
    for (int d = 0; d < 3; ++d) {
        fields[d]->resize(n);
        for (float &x : *fields[d]) x = extent[d] > 1 ? shift(rng) : 0.0f;
    }
    return l;
}

// The arrays each operation takes, from a level's B, A, u, v, w.
inline std::vector<int> arraysof(Op what)
{
    switch (what) {
    case kReduce: case kSmooth: case kNoise: case kResample: case kDescribe: return {0};
    case kExpand: case kFinish: case kInvert: return {2, 3, 4};
    case kNormalise: return {0, 1};
    default: return {0, 1, 2, 3, 4};
    }
}

inline std::vector<Array> inputsof(const Level &l, const Params &p)
{
    std::vector<Array> in;
    const std::vector<float> *arrays[5] = {&l.B, &l.A, &l.u, &l.v, &l.w};
    for (int i : arraysof(p.what)) in.push_back(makesingle(l.dims, *arrays[i]));
    return in;
}

// What one call gave: the single outputs in order, res (the first double
// output; NaN where there is none) and the values of the other double ones.
struct Result {
    std::vector<std::vector<float>> fields;
    double res = std::nan("");
    std::vector<double> rest;
};

// The call of p.what on the given arrays; single outputs of the shape given
// (none: the level's).
inline Result call(const std::vector<Array> &arrays, const Params &p, std::vector<int> shape)
{
    const int nlhs = outputsof(p.what);
    const Words words = wordsof(opname(p.what), namedof(p));
    ModuleCall call = callmodule(flowlevelmodule(), nlhs, inputs(words, arrays));
    Result r;
    EXPECT_FALSE(call.outcome.raised) << call.outcome.message;
    if (call.outcome.raised) return r;
    EXPECT_TRUE(call.inputsUnchanged);
    EXPECT_EQ(call.outcome.created, nlhs);
    EXPECT_EQ(call.outputs[nlhs].get(), nullptr) << "a slot past those asked for was filled";
    bool first = true;
    for (int q = 0; q < nlhs; ++q) {
        const Array &out = call.outputs[q];
        if (mxGetClassID(out.get()) == mxSINGLE_CLASS) {
            EXPECT_EQ(out.dims(), shape);
            r.fields.push_back(out.values());
            continue;
        }
        EXPECT_EQ(mxGetClassID(out.get()), mxDOUBLE_CLASS);
        const double *d = static_cast<const double *>(mxGetData(out.get()));
        for (size_t i = 0; i < out.size(); ++i) {
            if (first) r.res = d[i];
            else r.rest.push_back(d[i]);
            first = false;
        }
    }
    EXPECT_EQ(r.fields.size(), size_t(flowlevel::kOperations[p.what].singles));
    return r;
}

inline Result run(const Level &l, const Params &p) { return call(inputsof(l, p), p, l.dims); }

inline ::testing::AssertionResult sameres(double a, double b)
{
    if ((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "res " << a << " vs " << b;
}

inline ::testing::AssertionResult sameresult(const Result &a, const Result &b)
{
    if (a.fields.size() != b.fields.size())
        return ::testing::AssertionFailure() << a.fields.size() << " vs " << b.fields.size() << " fields";
    for (size_t q = 0; q < a.fields.size(); ++q) {
        ::testing::AssertionResult same = samebits(a.fields[q], b.fields[q]);
        if (!same) return same << " (output " << q + 1 << ")";
    }
    if (a.rest.size() != b.rest.size())
        return ::testing::AssertionFailure() << a.rest.size() << " vs " << b.rest.size() << " doubles";
    for (size_t i = 0; i < a.rest.size(); ++i) {
        ::testing::AssertionResult same = sameres(a.rest[i], b.rest[i]);
        if (!same) return same << " (double " << i + 2 << ")";
    }
    return sameres(a.res, b.res);
}

inline std::string describe(const Level &l, const Params &p)
{
    char s[200];
    std::snprintf(s, sizeof s,
                  "%d x %d x %d, %s, correct %d, robust %d, rho %g, local %d (window %g "
                  "%g %g), affine %d",
                  l.n1, l.n2, l.n3, opname(p.what), p.correct, p.robust, p.rho, p.local,
                  p.window[0], p.window[1], p.window[2], p.affine);
    return s;
}

// call to call: [finite, longest displacement, sweeps].
inline void dropseconds(Result &r)
{
    ASSERT_EQ(r.rest.size(), 4u) << "a step's extent";
    r.rest.erase(r.rest.begin() + 2);
}

// Thread counts for the comparisons with one thread: 0 stands for one per
// processor.
inline constexpr int kThreadCounts[] = {2, 5, 7, 0, 1024};

inline int threadsof(int t) { return t == 0 ? level::cpucount() : t; }

inline std::string describe(const level::Grid &g, int threads, level::Lanes lanes)
{
    return std::to_string(g.n1) + " x " + std::to_string(g.n2) + " x " + std::to_string(g.n3) +
           ", " + std::to_string(threadsof(threads)) + " threads" +
           (lanes == level::Lanes::Baseline ? ", baseline" : "");
}

// A call of a flowlevel operation on held arrays and name/value pairs.
inline ModuleCall callop(int nlhs, const char *op, std::vector<Array> arrays, Named named)
{
    std::vector<Array> held;
    held.push_back(makechars(op));
    for (Array &a : arrays) held.push_back(std::move(a));
    for (auto &nv : named) {
        held.push_back(makechars(nv.first.c_str()));
        held.push_back(std::move(nv.second));
    }
    ModuleCall call = callmodule(flowlevelmodule(), nlhs, handles(held));
    return call;
}

// A call refused by the module before it made any array: raised, with the
// identifier id and the message.
inline void expectrefused(const ModuleCall &call, const char *id, const std::string &message)
{
    EXPECT_TRUE(call.outcome.raised);
    EXPECT_STREQ(mexhostErrorId(), id);
    EXPECT_EQ(call.outcome.message, message);
    EXPECT_EQ(call.outcome.created, 0) << "arrays made before the error";
}

// A smooth field of up to a few voxels on n, and one volume.
inline std::vector<std::vector<float>> smoothfield(const std::vector<int> &n)
{
    std::vector<std::vector<float>> d(4);
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                d[0].push_back(1.5f + 2.0f * std::sin(0.11f * j + 0.05f * k));
                d[1].push_back(-0.7f + 1.5f * std::cos(0.09f * i - 0.07f * k));
                d[2].push_back(0.4f + std::sin(0.13f * i + 0.08f * j));
                d[3].push_back(std::sin(0.3f * i) + std::cos(0.2f * j - 0.1f * k));
            }
    return d;
}

inline std::vector<Array> arrayof(Array a)
{
    std::vector<Array> v;
    v.push_back(std::move(a));
    return v;
}

// Two channels: B and A each hold two volumes, one after the other.
inline std::vector<Array> channelsof(const Level &a, const Level &b)
{
    std::vector<Array> in;
    const std::vector<int> dims{a.n1, a.n2, a.n3, 2};
    std::vector<float> B = a.B, A = a.A;
    B.insert(B.end(), b.B.begin(), b.B.end());
    A.insert(A.end(), b.A.begin(), b.A.end());
    in.push_back(makesingle(dims, B));
    in.push_back(makesingle(dims, A));
    for (const std::vector<float> *f : {&a.u, &a.v, &a.w}) in.push_back(makesingle(a.dims, *f));
    return in;
}

}  // namespace flowleveltest
