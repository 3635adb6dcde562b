/*
 * Holds the inputs and results of one relaxation solve and passes them to the kernel under test or
 * to the plain reference. The calls update d in place, so d is both the starting guess and the
 * answer, and a second sweep continues from the first. Copying the struct copies its vectors, so a
 * test can run two implementations from the same start and compare them with sameincrements.
 */
#pragma once

#include <array>
#include <cstddef>
#include <random>
#include <vector>

#include "reference.h"
#include "relaxsweep.h"
#include "testutil.h"

// The fifteen arrays of one solve, each of `size` elements, all zero to begin.
struct SolverProblem {
    // The values 0 to 8 index J and follow the order of the kernels' coefficient arguments, so
    // J[J22] is J[4].
    enum Coefficient { J11, J12, J13, J14, J22, J23, J24, J33, J34 };

    explicit SolverProblem(size_t size)
    {
        for (auto &a : J) a.assign(size, 0.0f);
        for (auto &a : f) a.assign(size, 0.0f);
        for (auto &a : d) a.assign(size, 0.0f);
    }

    std::array<std::vector<float>, 9> J;  // by Coefficient
    std::array<std::vector<float>, 3> f;  // u, v, w
    std::array<std::vector<float>, 3> d;  // du, dv, dw: starting increments, then results
    double alpha = 1.0, omega = 1.0;

    // Nothing here checks the extents against the array size; the caller keeps nx * ny * nz within
    // it.
    void run(ChangeSum sum, double cap, double nx, double ny, double nz)
    {
        relaxsweepwith(sum, J[J11].data(), J[J12].data(), J[J13].data(), J[J14].data(),
                       J[J22].data(), J[J23].data(), J[J24].data(), J[J33].data(),
                       J[J34].data(), f[0].data(), f[1].data(), f[2].data(), cap, alpha,
                       d[0].data(), d[1].data(), d[2].data(), omega, nx, ny, nz);
    }

    void runreference(ChangeSum sum, double cap, double nx, double ny, double nz)
    {
        refrelaxsweep(sum, J[J11].data(), J[J12].data(), J[J13].data(), J[J14].data(),
                      J[J22].data(), J[J23].data(), J[J24].data(), J[J33].data(),
                      J[J34].data(), f[0].data(), f[1].data(), f[2].data(), cap, alpha,
                      d[0].data(), d[1].data(), d[2].data(), omega, nx, ny, nz);
    }

    // flowlevel's solve by the plain reference (refrelaxlevel); the sweeps run.
    int64_t runreferencelevel(double cap, double nx, double ny, double nz,
                              double *rowChange = nullptr)
    {
        // A given rowChange needs ny * nz entries, with row y of slice z at z * ny + y.
        return refrelaxlevel(J[J11].data(), J[J12].data(), J[J13].data(), J[J14].data(),
                             J[J22].data(), J[J23].data(), J[J24].data(), J[J33].data(),
                             J[J34].data(), f[0].data(), f[1].data(), f[2].data(), cap, alpha,
                             d[0].data(), d[1].data(), d[2].data(), omega, nx, ny, nz, rowChange);
    }

    // relaxrows on a chosen path: rows [y0, y1) of slice z.
    RelaxPath rows(RelaxPath path, double nx, double ny, double nz, int32_t z, int32_t y0,
                   int32_t y1, double *rowChange)
    {
        // Here rowChange[0] belongs to row y0, not row 0: rows 3 to 13 fill entries 0 to 9.
        return relaxrowspath(path, J[J11].data(), J[J12].data(), J[J13].data(), J[J14].data(),
                             J[J22].data(), J[J23].data(), J[J24].data(), J[J33].data(),
                             J[J34].data(), f[0].data(), f[1].data(), f[2].data(), alpha,
                             d[0].data(), d[1].data(), d[2].data(), omega, nx, ny, nz, z, y0, y1,
                             rowChange);
    }

    // Every array filled with random values; NaN and infinities at the given rate.
    void randomize(std::mt19937 &rng, double specialRate)
    {
        // The size stays as constructed; alpha and omega are left alone.
        const size_t n = d[0].size();
        for (auto &a : J) a = randomvalues(rng, n, specialRate);
        for (auto &a : f) a = randomvalues(rng, n, specialRate);
        for (auto &a : d) a = randomvalues(rng, n, specialRate);
    }
};

inline ::testing::AssertionResult sameincrements(const SolverProblem &a, const SolverProblem &b)
{
    for (int k = 0; k < 3; ++k) {
        auto r = samebits(a.d[k], b.d[k]);
        // Indexing the literal picks one letter, so k = 1 reports v.
        if (!r) return r << " in increment " << "uvw"[k];
    }
    return ::testing::AssertionSuccess();
}
