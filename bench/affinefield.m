function F = affinefield(T, n)
% AFFINEFIELD  The displacement (voxels) of the 3x4 or 4x4 map T of the
% subscripts of a grid of size n, as an n(1) x n(2) x n(3) x 3 single array.
% Used by alignfit.m and alignmeasure.m.
[r, c, s] = ndgrid(1:n(1), 1:n(2), 1:n(3));
X = [r(:) c(:) s(:) ones(numel(r), 1)]';
Y = T(1:3, :) * X - X(1:3, :);
F = single(reshape(Y', [n 3]));
end
