// samplevolume on each of its paths against the plain reference, in one run:
// ns per sample point and the reference's time over each path's, with arrays
// allocated as a host does (each on its own, page-aligned).
//
// Workloads: a smooth warp of an n^3 grid (one point per voxel, displaced by a
// few voxels, as an image registration resamples), random points spread over
// an n^3 volume, and the 128^3 warp with 30% of its points outside or
// non-finite.

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostbuffer.h"
#include "reference.h"
#include "samplevolume.h"

namespace {

struct Workload {
    int n = 0;       // the volume is n^3
    int points = 0;  // points in X, Y, Z and out
    Buffer v, x, y, z, out;
};

Workload makevolume(int n, int points, std::mt19937 &rng)
{
    Workload w;
    w.n = n;
    w.points = points;
    w.v = hostarray(static_cast<size_t>(n) * n * n, rng, 0.0f, 1.0f);
    w.x = hostarray(points, rng, 0.0f, 0.0f);
    w.y = hostarray(points, rng, 0.0f, 0.0f);
    w.z = hostarray(points, rng, 0.0f, 0.0f);
    w.out = hostarray(points, rng, 0.0f, 0.0f);
    return w;
}

// Grid point (r, c, s) moved by up to two voxels along each axis, smoothly in
// all three directions, and kept inside.
Workload warp(int n, std::mt19937 &rng)
{
    Workload w = makevolume(n, n * n * n, rng);
    const double k = 2.0 * 3.14159265358979323846 / n;
    const auto inside = [n](double t) {
        return static_cast<float>(t < 1.0 ? 1.0 : t > n ? n : t);
    };
    for (int s = 0, p = 0; s < n; ++s)
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r, ++p) {
                w.y[p] = inside(r + 1 + 2.0 * std::sin(k * (c + 0.5 * s) + 0.3));
                w.x[p] = inside(c + 1 + 2.0 * std::sin(k * (s + 0.7 * r) + 1.1));
                w.z[p] = inside(s + 1 + 2.0 * std::cos(k * (r + 0.3 * c)));
            }
    return w;
}

Workload random(int n, std::mt19937 &rng)
{
    Workload w = makevolume(n, 1 << 20, rng);
    w.x = hostarray(w.points, rng, 1.0f, static_cast<float>(n));
    w.y = hostarray(w.points, rng, 1.0f, static_cast<float>(n));
    w.z = hostarray(w.points, rng, 1.0f, static_cast<float>(n));
    return w;
}

// The warp with 30% of its points, at random, given one coordinate that is
// outside (either side) or not finite.
Workload mix(int n, std::mt19937 &rng)
{
    Workload w = warp(n, rng);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.5f, n + 0.5f, -3.0f};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> which(0, 5), axis(0, 2);
    float *const xyz[3] = {w.x.get(), w.y.get(), w.z.get()};
    for (int p = 0; p < w.points; ++p)
        if (unit(rng) < 0.3) xyz[axis(rng)][p] = bad[which(rng)];
    return w;
}

struct Path {
    const char *name;
    bool reference;
    SamplePath path;
};

const Path kPaths[] = {{"reference", true, SamplePath::Scalar},
                       {"scalar", false, SamplePath::Scalar},
                       {"sse2", false, SamplePath::Sse2},
                       {"avx2", false, SamplePath::Avx2}};

void sample(benchmark::State &state, const Workload *w, Path path)
{
    const int n = w->n;
    for (auto _ : state) {
        if (path.reference)
            refsamplevolume(w->v.get(), n, n, n, w->x.get(), w->y.get(), w->z.get(),
                            w->out.get(), w->points, 1, 1);
        else
            samplevolumeon(path.path, w->v.get(), n, n, n, w->x.get(), w->y.get(), w->z.get(),
                           w->out.get(), w->points, 1, 1);
        benchmark::DoNotOptimize(w->out[0]);
        benchmark::ClobberMemory();
    }
    nsper(state, "ns/point", w->points);
}

// The console output, then a table of the medians (or the single runs) with
// the reference's time over each path's.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const auto c = r.counters.find("ns/point");
            if (c == r.counters.end()) continue;
            const std::string name = r.run_name.function_name;  // samplevolume/WORKLOAD/PATH
            const size_t cut = name.rfind('/');
            const std::string workload = name.substr(name.find('/') + 1, cut - name.find('/') - 1);
            if (!ns_.count(workload)) order_.push_back(workload);
            ns_[workload][name.substr(cut + 1)] = c->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::FILE *f = stdout;
        std::fflush(f);
        std::fprintf(f, "\nns per point (ratio: reference / path)\n\n| points |");
        for (const Path &p : kPaths) std::fprintf(f, " %s |", p.name);
        for (const Path &p : kPaths)
            if (!p.reference) std::fprintf(f, " %s ratio |", p.name);
        std::fprintf(f, "\n|---|");
        for (size_t i = 0; i < 2 * std::size(kPaths) - 1; ++i) std::fprintf(f, "---|");
        std::fprintf(f, "\n");
        for (const std::string &w : order_) {
            const auto &row = ns_[w];
            std::fprintf(f, "| %s |", w.c_str());
            for (const Path &p : kPaths) {
                const auto it = row.find(p.name);
                if (it == row.end()) std::fprintf(f, " - |");
                else std::fprintf(f, " %.2f |", it->second);
            }
            const auto ref = row.find("reference");
            for (const Path &p : kPaths) {
                if (p.reference) continue;
                const auto it = row.find(p.name);
                if (it == row.end() || ref == row.end()) std::fprintf(f, " - |");
                else std::fprintf(f, " %.2fx |", ref->second / it->second);
            }
            std::fprintf(f, "\n");
        }
        std::fflush(f);
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, double>> ns_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::printf("samplevolume takes the %s path on this processor\n",
                samplepathchosen() == SamplePath::Avx2   ? "avx2"
                : samplepathchosen() == SamplePath::Sse2 ? "sse2"
                                                         : "scalar");
    struct Spec {
        const char *name;
        Workload (*make)(int, std::mt19937 &);
        int n;
    };
    const Spec specs[] = {{"warp32", warp, 32},       {"warp128", warp, 128},
                          {"warp256", warp, 256},     {"random128", random, 128},
                          {"random256", random, 256}, {"mix128", mix, 128}};
    // Every workload is made up front; their arrays live until the end.
    std::vector<std::unique_ptr<Workload>> workloads;
    std::mt19937 rng(2);
    for (const Spec &s : specs) {
        workloads.push_back(std::make_unique<Workload>(s.make(s.n, rng)));
        for (const Path &p : kPaths) {
            if (!p.reference && !samplepathavailable(p.path)) continue;
            const std::string name = std::string("samplevolume/") + s.name + "/" + p.name;
            benchmark::RegisterBenchmark(name.c_str(), sample, workloads.back().get(), p)
                ->Unit(benchmark::kMillisecond);
        }
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
