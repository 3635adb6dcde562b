#include "relaxsweep.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "../common/cpufeatures.h"  // relative: also builds with a bare mex or mkoctfile line

#if defined(__x86_64__)
#define RELAX_LANES 1
#include <immintrin.h>
#else
#define RELAX_LANES 0
#endif

namespace {

constexpr int64_t kMaxIndex = INT32_MAX;

// Truncation toward zero into int32; anything that cannot be truncated into
// that range (NaN and infinities included) becomes 0, an extent that visits
// nothing, so no out-of-range float-to-int conversion is ever performed.
int32_t toextent(double e)
{
    if (!(e > -2147483649.0 && e < 2147483648.0)) return 0;
    return static_cast<int32_t>(e);
}

struct Triple {
    float u, v, w;
};

// What a change buffer entry holds: the voxel change as the variant adds it.
template <ChangeSum Sum>
using Change = std::conditional_t<Sum == ChangeSum::Double, double, float>;

template <ChangeSum Sum>
inline float addchange(float total, Change<Sum> change)
{
    if constexpr (Sum == ChangeSum::Double)
        return static_cast<float>(static_cast<double>(total) + change);
    else
        return total + change;
}

template <ChangeSum Sum>
inline Change<Sum> voxelchange(float ddu, float ddv, float ddw)
{
    if constexpr (Sum == ChangeSum::Double) {
        const double a = ddu, b = ddv, c = ddw;
        return std::sqrt((a * a + b * b) + c * c);
    } else {
        return std::sqrt((ddu * ddu + ddv * ddv) + ddw * ddw);
    }
}

// single(old * (1 - omega) + (omega / diag) * residual), in double.
inline float relax(float old, double keep, double omega, float diag, float residual)
{
    return static_cast<float>(static_cast<double>(old) * keep +
                              (omega / static_cast<double>(diag)) *
                                  static_cast<double>(residual));
}

// One call's arrays, extents and loop invariants.
struct Problem {
    const float *J[9];  // J11 J12 J13 J14 J22 J23 J24 J33 J34
    const float *f[3];  // u v w
    float *d[3];        // du dv dw
    int32_t nx, ny, nz, slice, voxels;
    float count;  // voxels in single
    double maxIterations, alpha, omega, sixAlpha, keep;
    // alpha and 6 alpha as floats, when both are floats exactly (exact).
    float alphaf, sixAlphaf;
    bool exact;
};

// Whether a double is a float exactly.
bool isfloat(double a)
{
    return std::fabs(a) <= std::numeric_limits<float>::max() &&
           static_cast<double>(static_cast<float>(a)) == a;
}

// The visit of voxel (x, y, z), as written out at the kernel's header; returns
// the voxel's change, for the caller to add in its own order.
template <ChangeSum Sum>
inline Change<Sum> visit(const Problem &p, int32_t x, int32_t y, int32_t z)
{
    const float *const *J = p.J;
    const float *u = p.f[0], *v = p.f[1], *w = p.f[2];
    float *du = p.d[0], *dv = p.d[1], *dw = p.d[2];
    const int32_t nx = p.nx, slice = p.slice;
    const int32_t l = x + nx * y + slice * z;
    const auto totals = [&](int32_t n) {
        return Triple{u[n] + du[n], v[n] + dv[n], w[n] + dw[n]};
    };

    const float du0 = du[l], dv0 = dv[l], dw0 = dw[l];
    const Triple own{u[l] + du0, v[l] + dv0, w[l] + dw0};
    const Triple t1 = x > 0 ? totals(l - 1) : own;
    const Triple t2 = y > 0 ? totals(l - nx) : own;
    const Triple t3 = x < nx - 1 ? totals(l + 1) : own;
    const Triple t4 = y < p.ny - 1 ? totals(l + nx) : own;
    const Triple t5 = z > 0 ? totals(l - slice) : own;
    const Triple t6 = z < p.nz - 1 ? totals(l + slice) : own;

    const float pu = t1.u + t2.u + t3.u + t4.u + t5.u + t6.u + -6.0f * u[l];
    const float pv = t1.v + t2.v + t3.v + t4.v + t5.v + t6.v + -6.0f * v[l];
    const float pw = t1.w + t2.w + t3.w + t4.w + t5.w + t6.w + -6.0f * w[l];
    const float lu = static_cast<float>(static_cast<double>(pu) * p.alpha);
    const float lv = static_cast<float>(static_cast<double>(pv) * p.alpha);
    const float lw = static_cast<float>(static_cast<double>(pw) * p.alpha);
    const float gu = static_cast<float>(static_cast<double>(J[0][l]) + p.sixAlpha);
    const float gv = static_cast<float>(static_cast<double>(J[4][l]) + p.sixAlpha);
    const float gw = static_cast<float>(static_cast<double>(J[7][l]) + p.sixAlpha);

    const float ru = lu - dv0 * J[1][l] - dw0 * J[2][l] - J[3][l];
    const float nu = relax(du0, p.keep, p.omega, gu, ru);
    du[l] = nu;
    const float rv = lv - nu * J[1][l] - dw0 * J[5][l] - J[6][l];
    const float nv = relax(dv0, p.keep, p.omega, gv, rv);
    dv[l] = nv;
    const float rw = lw - nu * J[2][l] - nv * J[5][l] - J[8][l];
    const float nw = relax(dw0, p.keep, p.omega, gw, rw);
    dw[l] = nw;

    const Change<Sum> change = voxelchange<Sum>(nu - du0, nv - dv0, nw - dw0);

    if (std::isnan(nu)) du[l] = 0.0f;
    if (std::isnan(nv)) dv[l] = 0.0f;
    if (std::isnan(nw)) dw[l] = 0.0f;
    return change;
}

// The stop test after a sweep with this total.
inline bool stops(float total, const Problem &p)
{
    const float mean = total / p.count;
    return static_cast<double>(mean) < 0.001;
}

template <ChangeSum Sum>
void plainsolve(const Problem &p)
{
    for (int64_t s = 0; p.maxIterations > static_cast<double>(s); ++s) {
        float total = 0.0f;
        for (int32_t z = 0; z < p.nz; ++z)
            for (int32_t y = 0; y < p.ny; ++y)
                for (int32_t x = 0; x < p.nx; ++x)
                    total = addchange<Sum>(total, visit<Sum>(p, x, y, z));
        if (stops(total, p)) return;
    }
}

// Row y of slice z by the plain visit: the sum in double of its changes (as
// ChangeSum::Double takes them), in increasing x.
inline double plainrow(const Problem &p, int32_t y, int32_t z)
{
    double sum = 0.0;
    for (int32_t x = 0; x < p.nx; ++x) sum += visit<ChangeSum::Double>(p, x, y, z);
    return sum;
}

#if RELAX_LANES
#define LANES_NS sse2
#define LANES_W 4
#define LANES_TARGET
#include "relaxlanes.inc"
#undef LANES_NS
#undef LANES_W
#undef LANES_TARGET

#define LANES_NS avx2
#define LANES_W 8
#define LANES_TARGET __attribute__((target("avx2")))
#include "relaxlanes.inc"
#undef LANES_NS
#undef LANES_W
#undef LANES_TARGET
#endif

// The call's problem; voxels is 0 for a grid that visits nothing.
Problem problem(const float *J11, const float *J12, const float *J13, const float *J14,
                const float *J22, const float *J23, const float *J24, const float *J33,
                const float *J34, const float *u, const float *v, const float *w,
                double maxIterations, double alpha, float *du, float *dv, float *dw,
                double omega, double nx, double ny, double nz)
{
    const RelaxGrid g = relaxgrid(nx, ny, nz);
    Problem p{{J11, J12, J13, J14, J22, J23, J24, J33, J34},
              {u, v, w},
              {du, dv, dw},
              g.nx, g.ny, g.nz, 0, 0, 0.0f,
              maxIterations, alpha, omega, alpha * 6.0, 1.0 - omega,
              0.0f, 0.0f, false};
    if (g.voxels <= 0 || g.voxels > kMaxIndex) return p;
    p.slice = g.nx * g.ny;
    p.voxels = static_cast<int32_t>(g.voxels);
    p.count = static_cast<float>(p.voxels);
    p.exact = isfloat(p.alpha) && isfloat(p.sixAlpha);
    if (p.exact) {
        p.alphaf = static_cast<float>(p.alpha);
        p.sixAlphaf = static_cast<float>(p.sixAlpha);
    }
    return p;
}

size_t changebytes(ChangeSum sum) { return sum == ChangeSum::Double ? sizeof(double) : sizeof(float); }

bool hasavx2()
{
#if RELAX_LANES
    return cpuhasavx2();
#else
    return false;
#endif
}

// The path a call takes: the one asked for when the processor runs it and it
// covers the grid, else the next narrower one that does. The processor is
// asked only about a grid the AVX2 path covers.
RelaxPath pathfor(RelaxPath path, ChangeSum sum, const Problem &p)
{
#if RELAX_LANES
    if (p.voxels == 0) return RelaxPath::Plain;
    if (path == RelaxPath::Avx2 && !(avx2::covers(p, changebytes(sum)) && hasavx2()))
        path = RelaxPath::Sse2;
    if (path == RelaxPath::Sse2 && !sse2::covers(p, changebytes(sum))) path = RelaxPath::Plain;
    return path;
#else
    (void)sum;
    (void)p;
    return RelaxPath::Plain;
#endif
}

// The path relaxrows takes: as pathfor, with the lanes' own bounds for rows
// (no change buffer).
RelaxPath rowspathfor(RelaxPath path, const Problem &p)
{
#if RELAX_LANES
    if (p.voxels == 0) return RelaxPath::Plain;
    if (path == RelaxPath::Avx2 && !(avx2::coversrows(p) && hasavx2())) path = RelaxPath::Sse2;
    if (path == RelaxPath::Sse2 && !sse2::coversrows(p)) path = RelaxPath::Plain;
    return path;
#else
    (void)p;
    return RelaxPath::Plain;
#endif
}

template <ChangeSum Sum>
void solve(RelaxPath path, const Problem &p)
{
    if (p.voxels == 0) return;
#if RELAX_LANES
    if (path == RelaxPath::Avx2) return avx2::solve<Sum>(p);
    if (path == RelaxPath::Sse2) return sse2::solve<Sum>(p);
#endif
    plainsolve<Sum>(p);
}

// The sweeps on the path pathfor chooses.
RelaxPath run(RelaxPath path, ChangeSum sum, const Problem &p)
{
    path = pathfor(path, sum, p);
    if (sum == ChangeSum::Single)
        solve<ChangeSum::Single>(path, p);
    else
        solve<ChangeSum::Double>(path, p);
    return path;
}

}  // namespace

RelaxGrid relaxgrid(double nx, double ny, double nz)
{
    RelaxGrid g{toextent(nx), toextent(ny), toextent(nz), 0};
    if (g.nx <= 0 || g.ny <= 0 || g.nz <= 0) return g;
    // Each factor is below 2^31, so the slice fits in int64; a slice already
    // past int32 is reported as it is (at least 2^31) instead of multiplied on.
    const int64_t slice = static_cast<int64_t>(g.nx) * g.ny;
    g.voxels = slice > kMaxIndex ? slice : slice * g.nz;
    return g;
}

RelaxPath relaxbestpath()
{
#if RELAX_LANES
    return hasavx2() ? RelaxPath::Avx2 : RelaxPath::Sse2;
#else
    return RelaxPath::Plain;
#endif
}

RelaxPath relaxpathfor(RelaxPath path, ChangeSum sum, double nx, double ny, double nz)
{
    const Problem p = problem(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                              nullptr, 0, nx, ny, nz);
    return pathfor(path, sum, p);
}

RelaxPath relaxsweeppath(RelaxPath path, ChangeSum sum, const float *J11, const float *J12,
                         const float *J13, const float *J14, const float *J22, const float *J23,
                         const float *J24, const float *J33, const float *J34, const float *u,
                         const float *v, const float *w, double maxIterations, double alpha,
                         float *du, float *dv, float *dw, double omega, double nx, double ny,
                         double nz)
{
    return run(path, sum,
               problem(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, maxIterations,
                       alpha, du, dv, dw, omega, nx, ny, nz));
}

int relaxrowgroup(RelaxPath path)
{
    return path == RelaxPath::Avx2 ? 8 : path == RelaxPath::Sse2 ? 4 : 1;
}

RelaxPath relaxrowspathfor(RelaxPath path, double nx, double ny, double nz)
{
    const Problem p = problem(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr,
                              nullptr, 0, nx, ny, nz);
    return rowspathfor(path, p);
}

RelaxPath relaxrowspath(RelaxPath path, const float *J11, const float *J12, const float *J13,
                        const float *J14, const float *J22, const float *J23, const float *J24,
                        const float *J33, const float *J34, const float *u, const float *v,
                        const float *w, double alpha, float *du, float *dv, float *dw,
                        double omega, double nx, double ny, double nz, int32_t z, int32_t y0,
                        int32_t y1, double *rowChange)
{
    const Problem p = problem(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, 0, alpha, du,
                              dv, dw, omega, nx, ny, nz);
    path = rowspathfor(path, p);
    if (p.voxels == 0 || z < 0 || z >= p.nz || y0 < 0 || y0 > y1 || y1 > p.ny) return path;
#if RELAX_LANES
    if (path == RelaxPath::Avx2)
        (p.exact ? avx2::rows<true> : avx2::rows<false>)(p, z, y0, y1, rowChange);
    else if (path == RelaxPath::Sse2)
        (p.exact ? sse2::rows<true> : sse2::rows<false>)(p, z, y0, y1, rowChange);
    else
#endif
        for (int32_t y = y0; y < y1; ++y) rowChange[y - y0] = plainrow(p, y, z);
    return path;
}

void relaxrows(const float *J11, const float *J12, const float *J13, const float *J14,
               const float *J22, const float *J23, const float *J24, const float *J33,
               const float *J34, const float *u, const float *v, const float *w, double alpha,
               float *du, float *dv, float *dw, double omega, double nx, double ny, double nz,
               int32_t z, int32_t y0, int32_t y1, double *rowChange)
{
    // The widest path there is: rowspathfor checks whether this processor runs it.
    relaxrowspath(RelaxPath::Avx2, J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, alpha,
                  du, dv, dw, omega, nx, ny, nz, z, y0, y1, rowChange);
}

void relaxsweepwith(ChangeSum sum, const float *J11, const float *J12, const float *J13,
                    const float *J14, const float *J22, const float *J23, const float *J24,
                    const float *J33, const float *J34, const float *u, const float *v,
                    const float *w, double maxIterations, double alpha, float *du,
                    float *dv, float *dw, double omega, double nx, double ny, double nz)
{
    // The widest path there is: run() checks whether this processor runs it.
    run(RelaxPath::Avx2, sum,
        problem(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, maxIterations, alpha, du,
                dv, dw, omega, nx, ny, nz));
}

void relaxsweep(const float *J11, const float *J12, const float *J13, const float *J14,
                const float *J22, const float *J23, const float *J24, const float *J33,
                const float *J34, const float *u, const float *v, const float *w,
                double maxIterations, double alpha, float *du, float *dv, float *dw,
                double omega, double nx, double ny, double nz)
{
    relaxsweepwith(kPlatformChangeSum, J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w,
                   maxIterations, alpha, du, dv, dw, omega, nx, ny, nz);
}
