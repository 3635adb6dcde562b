#include "relaxsweep.h"

#include <cmath>
#include <cstdint>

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

template <ChangeSum Sum>
float addchange(float total, float ddu, float ddv, float ddw);

template <>
float addchange<ChangeSum::Double>(float total, float ddu, float ddv, float ddw)
{
    const double a = ddu, b = ddv, c = ddw;
    const double change = std::sqrt((a * a + b * b) + c * c);
    return static_cast<float>(static_cast<double>(total) + change);
}

template <>
float addchange<ChangeSum::Single>(float total, float ddu, float ddv, float ddw)
{
    return total + std::sqrt((ddu * ddu + ddv * ddv) + ddw * ddw);
}

// single(old * (1 - omega) + (omega / diag) * residual), in double.
inline float relax(float old, double keep, double omega, float diag, float residual)
{
    return static_cast<float>(static_cast<double>(old) * keep +
                              (omega / static_cast<double>(diag)) *
                                  static_cast<double>(residual));
}

template <ChangeSum Sum>
void sweeps(const float *J11, const float *J12, const float *J13, const float *J14,
            const float *J22, const float *J23, const float *J24, const float *J33,
            const float *J34, const float *u, const float *v, const float *w,
            double maxIterations, double alpha, float *du, float *dv, float *dw,
            double omega, double nxIn, double nyIn, double nzIn)
{
    const RelaxGrid g = relaxgrid(nxIn, nyIn, nzIn);
    if (g.voxels <= 0 || g.voxels > kMaxIndex) return;
    const int32_t nx = g.nx, ny = g.ny, nz = g.nz;
    const int32_t slice = nx * ny;
    const float count = static_cast<float>(static_cast<int32_t>(g.voxels));
    const double sixAlpha = alpha * 6.0;
    const double keep = 1.0 - omega;

    const auto totals = [&](int32_t n) {
        return Triple{u[n] + du[n], v[n] + dv[n], w[n] + dw[n]};
    };

    for (int64_t s = 0; maxIterations > static_cast<double>(s); ++s) {
        float total = 0.0f;
        int32_t l = 0;
        for (int32_t z = 0; z < nz; ++z) {
            for (int32_t y = 0; y < ny; ++y) {
                for (int32_t x = 0; x < nx; ++x, ++l) {
                    const float du0 = du[l], dv0 = dv[l], dw0 = dw[l];
                    const Triple own{u[l] + du0, v[l] + dv0, w[l] + dw0};
                    const Triple t1 = x > 0 ? totals(l - 1) : own;
                    const Triple t2 = y > 0 ? totals(l - nx) : own;
                    const Triple t3 = x < nx - 1 ? totals(l + 1) : own;
                    const Triple t4 = y < ny - 1 ? totals(l + nx) : own;
                    const Triple t5 = z > 0 ? totals(l - slice) : own;
                    const Triple t6 = z < nz - 1 ? totals(l + slice) : own;

                    const float pu = t1.u + t2.u + t3.u + t4.u + t5.u + t6.u + -6.0f * u[l];
                    const float pv = t1.v + t2.v + t3.v + t4.v + t5.v + t6.v + -6.0f * v[l];
                    const float pw = t1.w + t2.w + t3.w + t4.w + t5.w + t6.w + -6.0f * w[l];
                    const float lu = static_cast<float>(static_cast<double>(pu) * alpha);
                    const float lv = static_cast<float>(static_cast<double>(pv) * alpha);
                    const float lw = static_cast<float>(static_cast<double>(pw) * alpha);
                    const float gu = static_cast<float>(static_cast<double>(J11[l]) + sixAlpha);
                    const float gv = static_cast<float>(static_cast<double>(J22[l]) + sixAlpha);
                    const float gw = static_cast<float>(static_cast<double>(J33[l]) + sixAlpha);

                    const float ru = lu - dv0 * J12[l] - dw0 * J13[l] - J14[l];
                    const float nu = relax(du0, keep, omega, gu, ru);
                    du[l] = nu;
                    const float rv = lv - nu * J12[l] - dw0 * J23[l] - J24[l];
                    const float nv = relax(dv0, keep, omega, gv, rv);
                    dv[l] = nv;
                    const float rw = lw - nu * J13[l] - nv * J23[l] - J34[l];
                    const float nw = relax(dw0, keep, omega, gw, rw);
                    dw[l] = nw;

                    total = addchange<Sum>(total, nu - du0, nv - dv0, nw - dw0);

                    if (std::isnan(nu)) du[l] = 0.0f;
                    if (std::isnan(nv)) dv[l] = 0.0f;
                    if (std::isnan(nw)) dw[l] = 0.0f;
                }
            }
        }
        const float mean = total / count;
        if (static_cast<double>(mean) < 0.001) return;
    }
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

void relaxsweepwith(ChangeSum sum, const float *J11, const float *J12, const float *J13,
                    const float *J14, const float *J22, const float *J23, const float *J24,
                    const float *J33, const float *J34, const float *u, const float *v,
                    const float *w, double maxIterations, double alpha, float *du,
                    float *dv, float *dw, double omega, double nx, double ny, double nz)
{
    if (sum == ChangeSum::Single)
        sweeps<ChangeSum::Single>(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w,
                                  maxIterations, alpha, du, dv, dw, omega, nx, ny, nz);
    else
        sweeps<ChangeSum::Double>(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w,
                                  maxIterations, alpha, du, dv, dw, omega, nx, ny, nz);
}

void relaxsweep(const float *J11, const float *J12, const float *J13, const float *J14,
                const float *J22, const float *J23, const float *J24, const float *J33,
                const float *J34, const float *u, const float *v, const float *w,
                double maxIterations, double alpha, float *du, float *dv, float *dw,
                double omega, double nx, double ny, double nz)
{
    sweeps<kPlatformChangeSum>(J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w,
                               maxIterations, alpha, du, dv, dw, omega, nx, ny, nz);
}
