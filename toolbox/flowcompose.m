function [u, v, w] = flowcompose(u1, v1, w1, u2, v2, w2)
% FLOWCOMPOSE  Compose two displacement fields: A to B, then B to C, gives A to C.
%
%   [u, v, w] = flowcompose(u1, v1, w1, u2, v2, w2)
%
%   The field d1 = (u1, v1, w1) maps the voxel x of grid A to the point
%   x + d1(x) of grid B, and d2 = (u2, v2, w2) the voxel y of B to the point
%   y + d2(y) of grid C (FLOW3D's convention: [u1, v1, w1] = flow3d(IA, IB)
%   and [u2, v2, w2] = flow3d(IB, IC)). The composed field d maps x to C:
%
%     d(x) = d1(x) + d2(x + d1(x))
%
%   with d2 sampled trilinearly (VOXSAMPLE) at the point x + d1(x), so that
%   flowwarp(IC, u, v, w) matches IA. A field and its inverse (FLOWINVERT)
%   compose to about zero. d is on A's grid; B's grid is d2's and may have
%   other extents than A's.
%
%   Where x + d1(x) leaves B's grid, d2 is sampled at the nearest point
%   inside (each coordinate kept within 1 and B's extent): d2 is continued
%   by its border values, as FLOWINVERT continues a field, so d is finite
%   everywhere and a uniform d2 is added exactly.
%
%   The sums are formed in single precision (as FLOWWARP forms its points),
%   voxel by voxel and in slabs of whole slices: the result depends on no
%   thread count or slab size.
%
%   Inputs
%     u1, v1, w1   the field from A to B, in voxels of A's grid: real
%                  numeric arrays of one size, 2-D (one slice) or 3-D, finite
%     u2, v2, w2   the field from B to C, in voxels of B's grid, likewise;
%                  2-D only when d1 is (a field of one slice stays on it)
%
%   Outputs
%     u, v, w      the field from A to C on A's grid, single
%
%   Memory: the three outputs, a single copy of d2 (when it is not single)
%   and coordinates for about a million voxels at a time.
%
%   Errors (identifiers)
%     flowcompose:class, :complex, :empty, :size, :finite   either field (as
%                  for FLOWWARP); :size also for a 3-D d2 after a 2-D d1, or
%                  a 2-D d2 after a 3-D d1
%
%   Example
%     n = [30 32 20];
%     [r, c, s] = ndgrid(1:n(1), 1:n(2), 1:n(3));
%     u1 = 1.5 + 0.5 * sin(c / 6);  v1 = -0.7 * ones(n);  w1 = 0.2 * cos(r / 5);
%     [ui, vi, wi] = flowinvert(u1, v1, w1);
%     [u, v, w] = flowcompose(ui, vi, wi, u1, v1, w1);
%     inner = u(5:end-5, 5:end-5, 5:end-5);
%     max(abs(inner(:)))                            % about 0
%
%   See also FLOWINVERT, FLOWWARP, FLOW3D, VOXSAMPLE.

narginchk(6, 6);
n = checkfield('flowcompose', u1, v1, w1);
m = checkfield('flowcompose', u2, v2, w2);
if (n(3) == 1) ~= (m(3) == 1)
  error('flowcompose:size', ['flowcompose: both fields must be 2-D (one slice) or both 3-D ' ...
        '(they are %s and %s).'], sizestr(size(u1)), sizestr(size(u2)));
end
D = {single(u2), single(v2), single(w2)};
if m(3) == 1
  % VOXSAMPLE needs a third dimension: a copy of the one slice (the points
  % stay on slice 1, which reads only it).
  for k = 1:3
    D{k} = cat(3, D{k}, D{k});
  end
end
u = zeros(n, 'single');
v = zeros(n, 'single');
w = zeros(n, 'single');
step = max(1, floor(2^20 / (n(1) * n(2))));
[R, C] = ndgrid(single(1:n(1)), single(1:n(2)));
for k1 = 1:step:n(3)
  k = k1:min(k1 + step - 1, n(3));
  a = single(u1(:, :, k));
  b = single(v1(:, :, k));
  c = single(w1(:, :, k));
  rr = min(max(repmat(R, 1, 1, numel(k)) + a, 1), m(1));
  cc = min(max(repmat(C, 1, 1, numel(k)) + b, 1), m(2));
  ss = min(max(repmat(reshape(single(k), 1, 1, []), n(1), n(2)) + c, 1), m(3));
  u(:, :, k) = a + voxsample(D{1}, cc, rr, ss);
  v(:, :, k) = b + voxsample(D{2}, cc, rr, ss);
  w(:, :, k) = c + voxsample(D{3}, cc, rr, ss);
end
if n(3) == 1
  w(:) = 0;
end
end
