function D = flowjacobian(u, v, w)
% FLOWJACOBIAN  Jacobian determinant of the map x -> x + d(x) of a displacement field.
%
%   D = flowjacobian(u, v, w)
%
%   D(r, c, s) is the determinant of the Jacobian matrix of the map
%   (r, c, s) -> (r + u, c + v, s + w) at each voxel: the factor by which the
%   map scales a small volume there. D = 1 where the field is locally a
%   shift, above 1 where it stretches, below 1 where it compresses; at or
%   below 0 the map folds (it turns space inside out, and no real motion
%   does that). The fraction of voxels with D <= 0 is the usual check of a
%   field; FLOW3D reports it in its info. The determinant is the same in
%   voxels and in millimetres, whatever the voxel size.
%
%   The derivatives are central differences, (d(x+1) - d(x-1)) / 2, and
%   one-sided ones, d(x+1) - d(x) or d(x) - d(x-1), at the first and last
%   voxel of each axis; along an axis of extent 1 (a 2-D field, where w is
%   0) they are 0.
%
%   Inputs
%     u, v, w   the field along rows, columns and slices, in voxels: real
%               numeric arrays of one size, 2-D or 3-D, finite in single
%               precision (the derivatives are taken in single)
%
%   Output
%     D         single array of the field's size
%
%   Memory: D and the derivatives of about a million voxels at a time.
%
%   Errors (identifiers)
%     flowjacobian:class, flowjacobian:complex, flowjacobian:empty,
%     flowjacobian:size, flowjacobian:finite   as FLOWWARP's for the field
%
%   Example
%     [r, c, s] = ndgrid(1:20, 1:20, 1:20);
%     D = flowjacobian(0.1 * r, zeros(20, 20, 20), zeros(20, 20, 20));
%     D(10, 10, 10)           % 1.1: a stretch of 10% along the rows
%     mean(D(:) <= 0)         % 0: no folding
%
%   See also FLOW3D, FLOWWARP.

narginchk(3, 3);
n = checkfield('flowjacobian', u, v, w);
D = zeros(n, 'single');
% Slabs of whole slices with one slice of margin on each side, about 2^20
% voxels each, so that the nine derivatives never take more than a few
% tens of megabytes.
step = max(1, floor(2^20 / (n(1) * n(2))));
for k1 = 1:step:n(3)
  k = k1:min(k1 + step - 1, n(3));
  margin = max(k(1) - 1, 1):min(k(end) + 1, n(3));
  keep = k - margin(1) + 1;
  parts = {single(u(:, :, margin)), single(v(:, :, margin)), single(w(:, :, margin))};
  G = cell(3, 3);
  for i = 1:3
    for j = 1:3
      g = difference(parts{i}, j);
      G{i, j} = g(:, :, keep);
    end
    G{i, i} = G{i, i} + 1;
  end
  D(:, :, k) = G{1, 1} .* (G{2, 2} .* G{3, 3} - G{2, 3} .* G{3, 2}) ...
             - G{1, 2} .* (G{2, 1} .* G{3, 3} - G{2, 3} .* G{3, 1}) ...
             + G{1, 3} .* (G{2, 1} .* G{3, 2} - G{2, 2} .* G{3, 1});
end
D = reshape(D, size(u));
end

function g = difference(d, dim)
% Central differences along dim, one-sided at the two ends, 0 on an axis
% of one voxel. (Along the slices, the ends of a slab are the margin slices
% or the volume's own first and last.)
m = size(d, dim);
g = zeros(size(d), 'single');
if m == 1
  return
end
idx = @(r) subs(dim, r);
lo = idx(1:m-2);  mid = idx(2:m-1);  hi = idx(3:m);
g(mid{:}) = (d(hi{:}) - d(lo{:})) * single(0.5);
first = idx(1);  second = idx(2);  last = idx(m);  before = idx(m-1);
g(first{:}) = d(second{:}) - d(first{:});
g(last{:}) = d(last{:}) - d(before{:});
end

function s = subs(dim, r)
s = {':', ':', ':'};
s{dim} = r;
end

% Tests (Octave: test flowjacobian).

%!test
%! % Linear fields have a constant determinant, border included: a shift 1,
%! % a stretch along one axis 1 + a, a shear 1, a general linear map
%! % det(I + G); a reflection of one axis (x -> -x) folds, -1.
%! n = [6 7 5];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! G = [0.1 0.2 -0.05; -0.1 0.3 0.02; 0.04 0.1 -0.2];
%! cases = {{2 + 0 * r, -1 + 0 * r, 0.5 + 0 * r}, 1;
%!          {0.25 * c, 0 * r, 0 * r}, 1;
%!          {0 * r, 0.2 * c, 0 * r}, 1.2;
%!          {G(1,1) * r + G(1,2) * c + G(1,3) * s, G(2,1) * r + G(2,2) * c + G(2,3) * s, ...
%!           G(3,1) * r + G(3,2) * c + G(3,3) * s}, det(eye(3) + G);
%!          {-2 * r, 0 * r, 0 * r}, -1};
%! for k = 1:rows (cases)
%!   D = flowjacobian (cases{k, 1}{:});
%!   assert (class (D), "single");
%!   assert (size (D), n);
%!   assert (D, single (cases{k, 2}) * ones (n, "single"), 1e-5);
%! end

%!test
%! % Central differences inside, one-sided at the ends, on every axis: a
%! % quadratic along one axis at a time.
%! n = [5 6 7];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! z = zeros (n);
%! x = {r, c, s};
%! for axis = 1:3
%!   d = {z, z, z};
%!   d{axis} = 0.05 * x{axis}.^2;
%!   D = flowjacobian (d{:});
%!   t = (1:n(axis))';
%!   expected = 1 + 0.1 * t;                   % central: derivative 0.1 t
%!   expected([1 end]) = 1 + 0.05 * [3, 2 * n(axis) - 1];   % one-sided
%!   shape = ones (1, 3);  shape(axis) = n(axis);
%!   assert (D, repmat (single (reshape (expected, shape)), n ./ shape), 1e-6);
%! end

%!test
%! % A 2-D field (one slice) and a volume of many slabs: a slab's margin
%! % slices give the same derivatives as one pass over the whole volume.
%! [r, c] = ndgrid (1:8, 1:9);
%! D = flowjacobian (0.1 * r .* c, 0.2 * c, zeros (8, 9));
%! assert (size (D), [8 9]);
%! assert (D, single ((1 + 0.1 * c) * 1.2), 1e-5);
%! m = [128 128 70];
%! [r, c, s] = ndgrid (single (1:m(1)), single (1:m(2)), single (1:m(3)));
%! u = sin (s / 3) .* cos (r / 5);  v = 0.3 * cos (s / 4 + c / 9);  w = 0.2 * sin (s .* r / 50);
%! D = flowjacobian (u, v, w);
%! % The slices where slabs meet (64, 65 at 2^20 / 128^2 = 64 slices a slab).
%! Dc = flowjacobian (u(:, :, 63:67), v(:, :, 63:67), w(:, :, 63:67));
%! assert (D(:, :, 64:66), Dc(:, :, 2:4));

%!error id=flowjacobian:size   flowjacobian (ones (3, 3, 3), ones (3, 3, 3), ones (3, 3, 2))
%!error id=flowjacobian:finite flowjacobian (ones (3, 3, 3), ones (3, 3, 3), Inf (3, 3, 3))
%!error id=flowjacobian:finite flowjacobian (ones (3, 3, 3), setfield (ones (3, 3, 3), {2}, -1e39), ones (3, 3, 3))
%!error id=flowjacobian:class  flowjacobian ("abc", "abc", "abc")
