function M = headmotion(I1, vs, angles, shift, L, named, loss)
% HEADMOTION  A known motion of a head between two sessions: the points each
% voxel of the moving session shows, and the field in flow3d's convention.
%
%   M = headmotion(I1, VS, ANGLES, SHIFT)
%   M = headmotion(I1, VS, ANGLES, SHIFT, L, NAMED, LOSS)
%
%   The motion from the fixed session I1 (voxels of VS mm) to the moving
%   one: in the head's own frame a smooth deformation (and, for each region
%   of the label map L numbered in NAMED, the volume loss LOSS) moves x to
%   q = x + Dl(x); the head then turns about its centre by ANGLES (degrees
%   about the rows', columns', slices' axes) and moves by SHIFT (mm):
%   T(x) = c + (R ((q - c) vs) + SHIFT) / vs, in voxels.
%
%   M is a struct: head (the voxels of I1 brighter than a tenth of its
%   range), centre (the head's centre, in voxels), amplitude (the largest
%   deformation, mm), back (a cell of three arrays: the point T^-1(y) of I1
%   that each voxel y of the moving session shows, in voxels, for
%   voxsample(V, back{2}, back{1}, back{3})), field (the known field T(x) -
%   x, a cell of three arrays in voxels: I2(T(x)) = I1(x)) and inside
%   (where T(x) stays inside the moving session).

n = size(I1);
if nargin < 5
  L = [];  named = [];  loss = [];
end
top = robustmax(I1(1:7:end));
M.head = I1 > 0.1 * top;
centre = zeros(1, 3);
for d = 1:3
  others = setdiff(1:3, d);
  counts = sum(sum(M.head, others(1)), others(2));
  centre(d) = sum(counts(:) .* (1:n(d))') / sum(counts(:));
end
M.centre = centre;
R = rotation(angles);
[Dl, M.amplitude] = deformation(n, vs, L, named, loss);

% T^-1 undoes the rigid part exactly and Dl by the fixed point
% x = z - Dl(x), which converges because Dl changes by far less than a
% voxel per voxel.
[z1, z2, z3] = rigid(n, centre, R.', vs, -shift, true);
x1 = z1;  x2 = z2;  x3 = z3;
for k = 1:4
  d1 = voxsample(Dl{1}, x2, x1, x3);
  d2 = voxsample(Dl{2}, x2, x1, x3);
  x3 = z3 - voxsample(Dl{3}, x2, x1, x3);
  x1 = z1 - d1;
  x2 = z2 - d2;
end
z1 = [];  z2 = [];  z3 = [];  d1 = [];  d2 = [];
M.back = {x1, x2, x3};
x1 = [];  x2 = [];  x3 = [];
% The known field on the fixed grid.
[y1, y2, y3] = rigid(n, centre, R, vs, shift, false, Dl);
Dl = [];
[g1, g2, g3] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
M.inside = y1 >= 1 & y1 <= n(1) & y2 >= 1 & y2 <= n(2) & y3 >= 1 & y3 <= n(3);
M.field = {y1 - g1, y2 - g2, y3 - g3};
end

function R = rotation(degrees)
% Rotation by the angles about the first, second and third axis, in turn.
a = degrees * pi / 180;
Rx = [1 0 0; 0 cos(a(1)) -sin(a(1)); 0 sin(a(1)) cos(a(1))];
Ry = [cos(a(2)) 0 sin(a(2)); 0 1 0; -sin(a(2)) 0 cos(a(2))];
Rz = [cos(a(3)) -sin(a(3)) 0; sin(a(3)) cos(a(3)) 0; 0 0 1];
R = Rz * Ry * Rx;
end

function [y1, y2, y3] = rigid(n, centre, R, vs, t, after, Dl)
% The rigid motion in mm of every voxel of an n grid, in voxels: with
% after true, the shift first and then the rotation (the inverse of the
% motion when given R' and -t), else the rotation and then the shift; Dl,
% when given, is added to the points first (the deformation in the head's
% frame).
[x1, x2, x3] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
if nargin >= 7
  x1 = x1 + Dl{1};  x2 = x2 + Dl{2};  x3 = x3 + Dl{3};
end
p1 = (x1 - centre(1)) * vs(1);
x1 = [];
p2 = (x2 - centre(2)) * vs(2);
x2 = [];
p3 = (x3 - centre(3)) * vs(3);
x3 = [];
if after
  p1 = p1 + t(1);  p2 = p2 + t(2);  p3 = p3 + t(3);
  t = [0 0 0];
end
R = single(R);
y1 = centre(1) + (R(1, 1) * p1 + R(1, 2) * p2 + R(1, 3) * p3 + t(1)) / vs(1);
y2 = centre(2) + (R(2, 1) * p1 + R(2, 2) * p2 + R(2, 3) * p3 + t(2)) / vs(2);
y3 = centre(3) + (R(3, 1) * p1 + R(3, 2) * p2 + R(3, 3) * p3 + t(3)) / vs(3);
end

function [Dl, amplitude] = deformation(n, vs, L, named, loss)
% The deformation in the head's frame, in voxels: a smooth field whose
% part along each axis depends only on the other two (so it keeps volume
% to first order), up to 2 mm, plus for each named region a pull towards
% it, the gradient of the region's mask smoothed by a Gaussian of 2.5 mm,
% scaled so that the mean divergence over the region is the loss (the
% volume it loses goes to its rim).
q = @(k) reshape(single((0:n(k) - 1) / (n(k) - 1)), [ones(1, k - 1), n(k), 1]);
a = [2, 1.6, 1.4];
Dl = {a(1) * sin(1.5 * pi * q(2) + 0.4) .* cos(pi * (q(3) - 0.3)) / vs(1) + zeros(n, 'single'), ...
      a(2) * cos(1.2 * pi * q(1) - 0.2) .* sin(1.3 * pi * q(3) + 0.5) / vs(2) + zeros(n, 'single'), ...
      a(3) * sin(1.4 * pi * q(1) + 0.7) .* cos(pi * q(2) - 0.4) / vs(3) + zeros(n, 'single')};
for k = 1:numel(named)
  mask = L == named(k);
  sigma = 2.5 ./ vs;
  pad = ceil(4 * sigma) + 2;
  [i1, i2, i3] = ind2sub(n, find(mask));
  lo = max([min(i1), min(i2), min(i3)] - pad, 1);
  hi = min([max(i1), max(i2), max(i3)] + pad, n);
  box = {lo(1):hi(1), lo(2):hi(2), lo(3):hi(3)};
  b = single(mask(box{:}));
  for d = 1:3
    t = -pad(d):pad(d);
    g = exp(-0.5 * (t / sigma(d)).^2);
    b = convn(b, reshape(single(g / sum(g)), [ones(1, d - 1), numel(g), 1]), 'same');
  end
  % The gradient (central differences) and its divergence, in voxels.
  G = {centraldiff(b, 1), centraldiff(b, 2), centraldiff(b, 3)};
  div = centraldiff(G{1}, 1) + centraldiff(G{2}, 2) + centraldiff(G{3}, 3);
  inner = mask(box{:});
  scale = -loss(k) / mean(div(inner));
  for d = 1:3
    Dl{d}(box{:}) = Dl{d}(box{:}) + scale * G{d};
  end
end
amplitude = max(sqrt((vs(1) * Dl{1}(:)).^2 + (vs(2) * Dl{2}(:)).^2 + (vs(3) * Dl{3}(:)).^2));
end

function g = centraldiff(b, d)
% Central differences along dimension d, 0 at the two ends.
g = zeros(size(b), 'single');
m = size(b, d);
idx = {':', ':', ':'};
lo = idx;  mid = idx;  hi = idx;
lo{d} = 1:m - 2;  mid{d} = 2:m - 1;  hi{d} = 3:m;
g(mid{:}) = 0.5 * (b(hi{:}) - b(lo{:}));
end
