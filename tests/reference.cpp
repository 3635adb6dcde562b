/*
 * Relaxes a three-component increment field over a 3D grid, and separately samples a volume by
 * trilinear interpolation, one element at a time in a fixed order of rounding. Both solvers pack
 * their arguments into a RefProblem and visit voxels with x fastest; refvisit updates the
 * increments in place and returns the change, whose length feeds the mean that ends the sweeps.
 * Each visit reads increments already updated in the same sweep, so the visiting order is part of
 * the result. The solvers differ in how they add up the lengths: one keeps a float total, the
 * other double sums by row. The sampler shares no state with them.
 */
#include "reference.h"

#include <cmath>

namespace {

// One solve's arrays and extents, as the references take them.
struct RefProblem {
    const float *J11, *J12, *J13, *J14, *J22, *J23, *J24, *J33, *J34, *u, *v, *w;
    double alpha, omega;
    // Updated in place and not owned; a const RefProblem still allows writes through these
    // pointers. Both solvers fill the struct by position, so the member order must match their
    // initialisers.
    float *du, *dv, *dw;
    int32_t nx, ny, nz;
};

struct RefChange {
    float ddu, ddv, ddw;
};

// The visit of voxel (x, y, z), increments updated in place (NaN set to +0
// after the differences are taken); returns the differences new - old.
RefChange refvisit(const RefProblem &p, int32_t x, int32_t y, int32_t z)
{
    const float *J11 = p.J11, *J12 = p.J12, *J13 = p.J13, *J14 = p.J14, *J22 = p.J22,
                *J23 = p.J23, *J24 = p.J24, *J33 = p.J33, *J34 = p.J34, *u = p.u, *v = p.v,
                *w = p.w;
    float *du = p.du, *dv = p.dv, *dw = p.dw;
    const double alpha = p.alpha, omega = p.omega;
    const int32_t nx = p.nx, ny = p.ny, nz = p.nz, nxy = nx * ny;
    // x runs fastest, then y, then z: with nx = 4 and ny = 3, voxel (1, 2, 1) is 1 + 4*2 + 12*1 =
    // 21.
    const int32_t l = x + nx * y + nxy * z;
    const float du_old = du[l], dv_old = dv[l], dw_old = dw[l];

    // Neighbour indices in their fixed order; -1 marks a missing one.
    const int32_t nb[6] = {
        x > 0 ? l - 1 : -1,       y > 0 ? l - nx : -1,
        x < nx - 1 ? l + 1 : -1,  y < ny - 1 ? l + nx : -1,
        z > 0 ? l - nxy : -1,     z < nz - 1 ? l + nxy : -1,
    };
    float tu[6], tv[6], tw[6];
    for (int k = 0; k < 6; ++k) {
        // A missing neighbour is replaced by the voxel itself, so the border adds no gradient. On
        // a 1x1x1 grid all six terms are u + du, and taking off 6u leaves 6du.
        const int32_t n = nb[k] < 0 ? l : nb[k];
        // Neighbours at lower indices already hold this sweep's increments, those at higher
        // indices still the previous ones.
        tu[k] = u[n] + du[n];
        tv[k] = v[n] + dv[n];
        tw[k] = w[n] + dw[n];
    }
    float Pu = tu[0], Pv = tv[0], Pw = tw[0];
    // Added one by one in float, in the order of nb; another order could round differently.
    for (int k = 1; k < 6; ++k) {
        Pu = Pu + tu[k];
        Pv = Pv + tv[k];
        Pw = Pw + tw[k];
    }
    Pu = Pu + (-6.0f * u[l]);
    Pv = Pv + (-6.0f * v[l]);
    Pw = Pw + (-6.0f * w[l]);

    // The product is formed in double and rounded once. Rounding alpha to float first could change
    // the result for values such as 0.3.
    const float Lu = static_cast<float>(static_cast<double>(Pu) * alpha);
    const float Lv = static_cast<float>(static_cast<double>(Pv) * alpha);
    const float Lw = static_cast<float>(static_cast<double>(Pw) * alpha);
    const double six_alpha = alpha * 6.0;
    // The diagonal gains alpha for each of the six neighbour terms, missing ones included, which
    // is why no count of real neighbours is needed.
    const float Gu = static_cast<float>(static_cast<double>(J11[l]) + six_alpha);
    const float Gv = static_cast<float>(static_cast<double>(J22[l]) + six_alpha);
    const float Gw = static_cast<float>(static_cast<double>(J33[l]) + six_alpha);
    const double one_minus_omega = 1.0 - omega;

    float Ru = Lu - dv_old * J12[l];
    Ru = Ru - dw_old * J13[l];
    Ru = Ru - J14[l];
    const double qu = omega / static_cast<double>(Gu);
    // Blends the old value with the solved one: omega 1 gives Ru / Gu alone, while a larger omega
    // steps beyond it.
    du[l] = static_cast<float>(static_cast<double>(du_old) * one_minus_omega +
                               qu * static_cast<double>(Ru));
    const float du_new = du[l];

    // Uses the du just computed but still the old dw; the third equation then uses both new
    // values. A NaN in du_new therefore reaches dv and dw within this visit.
    float Rv = Lv - du_new * J12[l];
    Rv = Rv - dw_old * J23[l];
    Rv = Rv - J24[l];
    const double qv = omega / static_cast<double>(Gv);
    dv[l] = static_cast<float>(static_cast<double>(dv_old) * one_minus_omega +
                               qv * static_cast<double>(Rv));
    const float dv_new = dv[l];

    float Rw = Lw - du_new * J13[l];
    Rw = Rw - dv_new * J23[l];
    Rw = Rw - J34[l];
    const double qw = omega / static_cast<double>(Gw);
    dw[l] = static_cast<float>(static_cast<double>(dw_old) * one_minus_omega +
                               qw * static_cast<double>(Rw));
    const float dw_new = dw[l];

    // Taken before the NaN values are cleared, so a NaN change still reaches the sweep's total.
    const RefChange c{du_new - du_old, dv_new - dv_old, dw_new - dw_old};
    // Only NaN differs from itself; infinities are kept. Left in place, a NaN would spread to the
    // neighbours through their sums.
    if (du[l] != du[l]) du[l] = 0.0f;
    if (dv[l] != dv[l]) dv[l] = 0.0f;
    if (dw[l] != dw[l]) dw[l] = 0.0f;
    return c;
}

// The change as ChangeSum::Double takes it.
double doublechange(const RefChange &c)
{
    // The square of a float is exact in double and cannot overflow there, so only the additions
    // and the root round. A change of (3, 4, 12) gives 13.
    const double sq = static_cast<double>(c.ddu) * static_cast<double>(c.ddu) +
                      static_cast<double>(c.ddv) * static_cast<double>(c.ddv);
    return std::sqrt(sq + static_cast<double>(c.ddw) * static_cast<double>(c.ddw));
}

}  // namespace

void refrelaxsweep(ChangeSum sum, const float *J11, const float *J12, const float *J13,
                   const float *J14, const float *J22, const float *J23, const float *J24,
                   const float *J33, const float *J34, const float *u, const float *v,
                   const float *w, double maxIterations, double alpha, float *du, float *dv,
                   float *dw, double omega, double nxd, double nyd, double nzd)
{
    const RefProblem p{J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, alpha, omega,
                       du, dv, dw, static_cast<int32_t>(nxd), static_cast<int32_t>(nyd),
                       static_cast<int32_t>(nzd)};
    const int32_t count = p.nx * p.ny * p.nz;

    // The cap is compared as a double: 2.5 allows three sweeps, while 0 or NaN allows none.
    for (int32_t s = 0; maxIterations > static_cast<double>(s); ++s) {
        float total = 0.0f;
        for (int32_t z = 0; z < p.nz; ++z)
            for (int32_t y = 0; y < p.ny; ++y)
                for (int32_t x = 0; x < p.nx; ++x) {
                    const RefChange c = refvisit(p, x, y, z);
                    if (sum == ChangeSum::Double) {
                        // The total is rounded back to float after every voxel, so it depends on
                        // the order of the visits.
                        total = static_cast<float>(static_cast<double>(total) + doublechange(c));
                    } else {
                        // Squares are taken in float here, so a change of 1e20 becomes infinite,
                        // where the double form stays finite.
                        const float sq = c.ddu * c.ddu + c.ddv * c.ddv;
                        total = total + sqrtf(sq + c.ddw * c.ddw);
                    }
                }
        const float mean = total / static_cast<float>(count);
        // The sweep that meets the limit has already been applied. A NaN mean compares false, so
        // the sweeps then go on to the cap.
        if (static_cast<double>(mean) < 0.001) return;
    }
}

int64_t refrelaxlevel(const float *J11, const float *J12, const float *J13, const float *J14,
                      const float *J22, const float *J23, const float *J24, const float *J33,
                      const float *J34, const float *u, const float *v, const float *w,
                      double maxIterations, double alpha, float *du, float *dv, float *dw,
                      double omega, double nxd, double nyd, double nzd, double *rowChange)
{
    const RefProblem p{J11, J12, J13, J14, J22, J23, J24, J33, J34, u, v, w, alpha, omega,
                       du, dv, dw, static_cast<int32_t>(nxd), static_cast<int32_t>(nyd),
                       static_cast<int32_t>(nzd)};
    const double voxels = static_cast<double>(p.nx) * p.ny * p.nz;

    int64_t s = 0;
    while (maxIterations > static_cast<double>(s)) {
        // Counted before the sweep runs, so leaving by break also returns a number that includes
        // the last sweep.
        ++s;
        double total = 0.0;
        for (int32_t z = 0; z < p.nz; ++z)
            for (int32_t y = 0; y < p.ny; ++y) {
                // Each row is summed from zero before it joins the total; adding the voxels
                // straight to the total could round differently.
                double row = 0.0;
                for (int32_t x = 0; x < p.nx; ++x) row += doublechange(refvisit(p, x, y, z));
                // Overwritten by each sweep and left untouched if none runs. It needs ny * nz
                // elements: with ny = 3, row 1 of slice 2 goes to 7.
                if (rowChange) rowChange[static_cast<int64_t>(z) * p.ny + y] = row;
                total += row;
            }
        if (total / voxels < 0.001) break;
    }
    return s;
}

void refsamplevolume(const float *V, int32_t volRows, int32_t volCols, int32_t volSlices,
                     const float *X, const float *Y, const float *Z, float *out,
                     int32_t ptRows, int32_t ptCols, int32_t ptSlices)
{
    const float by = static_cast<float>(volRows - 1);
    const float bx = static_cast<float>(volCols - 1);
    const float bz = static_cast<float>(volSlices - 1);
    for (int32_t s = 0; s < ptSlices; ++s)
        for (int32_t r = 0; r < ptRows; ++r)
            for (int32_t c = 0; c < ptCols; ++c) {
                // Points and results share this column-major index. Each point is computed on its
                // own, so the loop order does not affect the values.
                const int32_t p = r + ptRows * (c + ptCols * s);
                const float cy = Y[p] - 1.0f;
                const float cx = X[p] - 1.0f;
                const float cz = Z[p] - 1.0f;
                // The last row, column and slice count as inside. NaN fails these comparisons and
                // gives 0, and the casts below only see values within the volume.
                const bool inside = cy >= 0.0f && cy <= by && cx >= 0.0f && cx <= bx &&
                                    cz >= 0.0f && cz <= bz;
                if (!inside) {
                    out[p] = 0.0f;
                    continue;
                }
                // Truncation equals rounding down here because the coordinates are not negative.
                const int32_t r0 = static_cast<int32_t>(cy);
                const int32_t c0 = static_cast<int32_t>(cx);
                const int32_t s0 = static_cast<int32_t>(cz);
                const float fr = cy - static_cast<float>(r0);
                const float fc = cx - static_cast<float>(c0);
                const float fs = cz - static_cast<float>(s0);
                const int32_t base = r0 + volRows * c0 + (volRows * volCols) * s0;
                // A zero fraction gives a zero step, so a point on the last row never reads beyond
                // it: with two rows and Y = 2, r0 is 1 and dr is 0. The zero weight is still
                // multiplied in, so an infinite V there gives NaN.
                const int32_t dr = fr != 0.0f ? 1 : 0;
                const int32_t dc = fc != 0.0f ? volRows : 0;
                const int32_t ds = fs != 0.0f ? volRows * volCols : 0;
                const float gr = 1.0f - fr, gc = 1.0f - fc, gs = 1.0f - fs;

                // Eight corners shrink to four along rows, then two along columns, then one along
                // slices; e is the column side and t the slice side. With fr = 0.5 between 15 and
                // 16, the first step gives 7.5 + 8 = 15.5.
                float L[2][2];
                for (int e = 0; e < 2; ++e)
                    for (int t = 0; t < 2; ++t) {
                        const int32_t i = base + (e ? dc : 0) + (t ? ds : 0);
                        const float lower = gr * V[i];
                        const float upper = fr * V[i + dr];
                        L[e][t] = lower + upper;
                    }
                float P[2];
                for (int t = 0; t < 2; ++t) {
                    const float lower = gc * L[0][t];
                    const float upper = fc * L[1][t];
                    P[t] = lower + upper;
                }
                const float lower = gs * P[0];
                const float upper = fs * P[1];
                out[p] = lower + upper;
            }
}
