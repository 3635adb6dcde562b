#pragma once

#include "solverproblem.h"

// A 2 x 1 x 1 grid (alpha = omega = 1, zero field) on which the double and
// the single change sum stop after different sweeps: the double-summed mean of
// sweep 3 lies just above 0.001 and the single-summed one just below, so the
// double variant runs 4 sweeps and the single variant 3.
constexpr int kVariantGridNx = 2, kVariantGridNy = 1, kVariantGridNz = 1;
constexpr int kVariantGridDoubleSweeps = 4, kVariantGridSingleSweeps = 3;

inline SolverProblem variantgrid()
{
    SolverProblem p(2);
    p.J[SolverProblem::J11] = {0x1.3p+0f, 0x1p+1f};
    p.J[SolverProblem::J12] = {0x1.cp-2f, 0x1.cp-1f};
    p.J[SolverProblem::J13] = {-0x1p+0f, -0x1.8p-1f};
    p.J[SolverProblem::J14] = {-0x1.757d32p-8f, 0x1.aad83ap-7f};
    p.J[SolverProblem::J22] = {0x1.cp+0f, 0x1.9p+0f};
    p.J[SolverProblem::J23] = {-0x1.ap-1f, -0x1.8p-3f};
    p.J[SolverProblem::J24] = {-0x1.0ac724p-7f, -0x1.aad83ap-9f};
    p.J[SolverProblem::J33] = {0x1.5p+0f, 0x1.6p+0f};
    p.J[SolverProblem::J34] = {-0x1.40222cp-9f, 0x1.757d32p-7f};
    return p;
}
