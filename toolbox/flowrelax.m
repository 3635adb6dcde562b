% FLOWRELAX  Increment of a 3-D vector field by successive over-relaxation.
%
%   [du, dv, dw] = flowrelax(J11, J12, J13, J14, J22, J23, J24, J33, J34, ...
%                            u, v, w, maxIterations, alpha, omega, nx, ny, nz)
%
%   Solves, voxel by voxel, for the increment d = (du, dv, dw) of the field
%   f = (u, v, w) on an nx-by-ny-by-nz grid in
%
%       J * d + j = alpha * laplacian(f + d)
%
%   where J is the voxel's symmetric 3-by-3 matrix [J11 J12 J13; J12 J22 J23;
%   J13 J23 J33], j = [J14; J24; J34], and the Laplacian is the six-neighbour sum
%   of neighbour minus centre (no flux across the grid's border). The grid is
%   swept in place, x fastest, by pointwise over-relaxation with factor omega,
%   starting from d = 0. The solve stops after the first sweep whose mean
%   change per voxel is below 0.001, or after maxIterations sweeps.
%
%   Inputs
%     J11 ... J34    single arrays, nx-by-ny-by-nz (at least nx*ny*nz elements,
%                    x fastest): the coefficient fields. Complex arrays are read
%                    by their real part.
%     u, v, w        single arrays, nx-by-ny-by-nz: the current field.
%     maxIterations  numeric scalar: the sweep cap. 0, negative or NaN runs no
%                    sweep; 2.5 allows 3; Inf sweeps until the stop test passes.
%     alpha          numeric scalar: smoothness weight.
%     omega          numeric scalar: relaxation factor (1 is Gauss-Seidel).
%     nx, ny, nz     numeric scalars: the grid, truncated to whole numbers.
%                    Zero, negative or NaN extents visit no voxel.
%   Only the first element of a scalar input counts.
%
%   Outputs
%     du, dv, dw     single arrays shaped like the first three dimensions of
%                    J11 (a two-dimensional J11 is one slice): the increment.
%                    NaN increments are set to 0; infinite ones stay.
%
%   Errors
%     "18 inputs required."  /  "3 outputs required."
%     "Input N (name) must be a single-precision array."       (inputs 1-12)
%     "Input N (name) must be a non-empty numeric array."      (inputs 13-18)
%     "Input N (name) must hold at least nx*ny*nz elements."
%     "The first three extents of input 1 (J11), which shape the outputs,
%      must hold at least nx*ny*nz elements."
%     "The grid nx*ny*nz must have fewer than 2^31 voxels."
%
%   Example
%     n = [16 16 8];  o = ones(n, 'single');  z = zeros(n, 'single');
%     j14 = single(0.01 * randn(n));
%     [du, dv, dw] = flowrelax(o, z, z, j14, o, z, z, o, z, z, z, z, ...
%                              100, 1.0, 1.9, n(1), n(2), n(3));
%
%   See also VOXSAMPLE.

% Self-tests of the compiled module (Octave: test flowrelax, or pkg test).
%!test
%! o = single (0);
%! [du, dv, dw] = flowrelax (single (2), o, o, single (-2), single (2), o, single (4), ...
%!                           single (2), o, o, o, o, 1, 1, 1, 1, 1, 1);
%! assert ({du, dv, dw}, {single(0.25), single(-0.5), single(0)});
%!test
%! J = ones (3, 4, 2, "single");
%! [du, dv, dw] = flowrelax (J, J, J, J, J, J, J, J, J, J, J, J, 0, 1, 1, 3, 4, 2);
%! assert ({du, dv, dw}, repmat ({zeros(3, 4, 2, "single")}, 1, 3));
%!error <18 inputs required.> flowrelax (1)
%!error <3 outputs required.>
%! a = num2cell (zeros (1, 18, "single"));
%! [du, dv] = flowrelax (a{:});
