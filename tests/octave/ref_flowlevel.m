function varargout = ref_flowlevel(op, B, A, u, v, w, varargin)
% REF_FLOWLEVEL  flowlevel's results from flow3d's former M code, for tests.
%
%   [W, It, M] = ref_flowlevel('warp', B, A, u, v, w, Name, Value, ...)
%   res = ref_flowlevel('residual', B, A, u, v, w, ...)
%   [J11, ..., J34, res] = ref_flowlevel('tensor', B, A, u, v, w, ...)
%
% The same arguments as flowlevel's operations 'warp', 'residual' and
% 'tensor' (the parameters as flow3d names them; threads is ignored). The
% functions below are flow3d's own from before its level work moved into
% flowlevel, unchanged but for warpall taking the matching window per axis
% as the parameters give it; they work a block of slices at a time in plain
% array operations, in single precision, and round differently from
% flowlevel in places (conv2's sums, the weight as a power), so results
% agree to a small relative tolerance, not to the bit.
m = size(A);
m(end+1:3) = 1;
m = m(1:3);
p = struct(varargin{:});
opt.correct = p.correct == 1;
opt.local = p.local == 1;
opt.window = p.window(:)';
opt.shrink = p.shrink;
opt.T = p.motion;
f = p.factor;
switch op
  case 'warp'
    [W, It, M] = warpall(B, A, u, v, w, f, m, opt);
    varargout = {W, It, single(M)};
  case 'residual'
    [~, It, M] = warpall(B, A, u, v, w, f, m, opt);
    varargout = {residual(It, M)};
  case 'tensor'
    opt.robust = p.robust == 1;
    opt.epsilon = p.epsilon;
    opt.gain = p.gain;
    [J, res] = linearise(B, A, u, v, w, f, m, opt, smoother(m, p.rho));
    varargout = [J, {res}];
end
end

function [W, It, M] = warpall(B, A, u, v, w, f, m, opt)
% W, It and M of WARP for the whole volume, a block of slices at a time.
% With intensity 'local' the residual is taken against A matched to W's
% intensities (see intensitymatch).
W = zeros(m, 'single');
It = W;
M = false(m);
nb = blockslices(m);
for b = 1:nb:m(3)
  s = b:min(b + nb - 1, m(3));
  [W(:, :, s), It(:, :, s), M(:, :, s)] = warp(B, A, u, v, w, f, m, opt.correct, s, opt.T);
end
if opt.local
  % The window per axis, in voxels.
  Aref = intensitymatch(A, W, M, opt.window, opt.shrink);
  It = (W - Aref) .* single(M);
end
end

function [W, It, M] = warp(V, A, u, v, w, f, m, correct, s, T)
% V at the points x + f*(u, v, w) of the grid x in the slices s (a range),
% by trilinear sampling, and the residual It = W - A there. Linear
% interpolation at a fraction t between two voxels overshoots the true value
% by t*(1-t)/2 times the second derivative, which damps every fine pattern by
% a factor that varies with the fraction: a constant shift of a textured
% volume would leave a residual that the data term explains as motion. With
% correct, that term is taken off, the second derivatives estimated from the
% warped volume itself (this leaves an interpolation error of fourth order,
% as with cubic interpolation); along the slices they need the warped slices
% next to s as well, which are sampled too. A point is inside while it stays
% in the volume's extent, half a voxel beyond the outer voxel centres (there
% it takes the value at the border); M is true there and false elsewhere,
% where W takes the values of A (and It is 0), so that no difference
% reaches across the border of the volume.
t = s;
if correct && m(3) > 2
  % One slice beyond s on either side, and at least three slices: the second
  % difference on an end slice is that of its neighbour.
  lo = max(s(1) - 1, 1);
  hi = min(s(end) + 1, m(3));
  if hi - lo < 2
    lo = max(1, hi - 2);
    hi = min(m(3), lo + 2);
  end
  t = lo:hi;
end
core = s - t(1) + 1;
if isempty(T)
  R = single((1:m(1))') + u(:, :, t) * f;
  C = single(1:m(2)) + v(:, :, t) * f;
  S = reshape(single(t), 1, 1, numel(t)) + w(:, :, t) * f;
else
  % The points the global motion T takes the grid to, and the field beyond.
  [R, C, S] = affinepoints(T, m, t);
  R = R + u(:, :, t) * f;
  C = C + v(:, :, t) * f;
  S = S + w(:, :, t) * f;
end
M = R >= 1 & R <= m(1) & C >= 1 & C <= m(2) & S >= 1 & S <= m(3);
At = A(:, :, t);
W = sample(V, R, C, S);
W = At + (W - At) .* single(M);
if correct
  P = {R, C, S};
  R = [];
  C = [];
  S = [];
  E = zeros(m(1), m(2), numel(s), 'single');
  for d = 1:3
    if m(d) > 2
      q = P{d}(:, :, core);
      P{d} = [];
      q = q - floor(q);
      D = second(W, d);
      E = E + (q .* (1 - q)) .* D(:, :, core);
    end
  end
  P = [];
  q = [];
  D = [];
  W = W(:, :, core) - E * single(0.5);
  E = [];
else
  W = W(:, :, core);
end
M = M(:, :, core);
At = At(:, :, core);
It = (W - At) .* single(M);
W = At + It;
end

function [R, C, S] = affinepoints(T, m, t)
% The points T takes the subscripts of the slices t of a grid of size m to.
r = (1:m(1))';
c = 1:m(2);
s = reshape(t, 1, 1, numel(t));
R = single(T(1, 1) * r + T(1, 2) * c + (T(1, 3) * s + T(1, 4)));
C = single(T(2, 1) * r + T(2, 2) * c + (T(2, 3) * s + T(2, 4)));
S = single(T(3, 1) * r + T(3, 2) * c + (T(3, 3) * s + T(3, 4)));
end

function out = sample(V, R, C, S)
% voxsample needs a 3-D volume: a volume of one slice is 2-D to the host, so
% it is given a copy of that slice as a second one (slice 1 reads only it).
if size(V, 3) == 1
  V = cat(3, V, V);
end
out = voxsample(V, C, R, S);
end

function D = second(V, d)
% Second differences along dimension d, those of the neighbour at the ends.
n = size(V, d);
D = conv1(V, single([1 -2 1]), d);
switch d
  case 1
    D(1, :, :) = D(2, :, :);
    D(n, :, :) = D(n - 1, :, :);
  case 2
    D(:, 1, :) = D(:, 2, :);
    D(:, n, :) = D(:, n - 1, :);
  otherwise
    D(:, :, 1) = D(:, :, 2);
    D(:, :, n) = D(:, :, n - 1);
end
end

function [J, res] = linearise(B, A, u, v, w, f, m, opt, G)
% The data term at the field f*(u, v, w): B warped onto A, and the nine
% fields of the motion tensor of the warped volume W and its residual It
% (J11 = Ix^2, J12 = Ix*Iy, ..., J14 = Ix*It, ...), each weighed by the
% robust weight (0 outside) and integrated over G. res is the mean absolute
% residual over the points inside.
%
% The work goes by blocks of slices, so that its temporaries are small and
% stay in the processor's caches: the warp, then the derivatives, weights,
% products and their integration along the first two axes; the integration
% along the slices runs on each whole field at the end. Whole-volume arrays
% are W, It, the inside mask and the nine fields; every value is what the
% same steps on the whole volume give.
[W, It, M] = warpall(B, A, u, v, w, f, m, opt);
res = residual(It, M);
nb = blockslices(m);
J = cell(1, 9);
for q = 1:9
  J{q} = zeros(m, 'single');
end
% flowrelax stops when a sweep changes the increment by less than 0.001 per
% voxel on average. The system is solved for gain times the increment
% (right-hand sides and field scaled by the gain; the matrix and alpha stay),
% so that it stops at a change of 0.001/gain voxels instead.
gain = single(opt.gain);
for b = 1:nb:m(3)
  s = b:min(b + nb - 1, m(3));
  % The five-point differences along the slices read two slices beyond s.
  t = max(s(1) - 2, 1):min(s(end) + 2, m(3));
  Iz = deriv(W(:, :, t), 3);
  Iz = Iz(:, :, s - t(1) + 1);
  Wb = W(:, :, s);
  Ix = deriv(Wb, 1);
  Iy = deriv(Wb, 2);
  Wb = [];
  Ib = It(:, :, s);
  if opt.robust
    % Charbonnier weight of the residual the current field leaves.
    r = Ib * single(1 / opt.epsilon);
    psi = single(M(:, :, s)) .* (single(1) + r .* r) .^ single(-0.5);
    r = [];
  else
    psi = single(M(:, :, s));
  end
  Ib = Ib * gain;
  p = psi .* Ix;
  J{1}(:, :, s) = smoothplane(p .* Ix, G);
  J{2}(:, :, s) = smoothplane(p .* Iy, G);
  J{3}(:, :, s) = smoothplane(p .* Iz, G);
  J{4}(:, :, s) = smoothplane(p .* Ib, G);
  p = psi .* Iy;
  J{5}(:, :, s) = smoothplane(p .* Iy, G);
  J{6}(:, :, s) = smoothplane(p .* Iz, G);
  J{7}(:, :, s) = smoothplane(p .* Ib, G);
  p = psi .* Iz;
  J{8}(:, :, s) = smoothplane(p .* Iz, G);
  J{9}(:, :, s) = smoothplane(p .* Ib, G);
end
W = [];
It = [];
M = [];
p = [];
psi = [];
Ix = [];
Iy = [];
Iz = [];
Ib = [];
for q = 1:9
  J{q} = smoothslices(J{q}, G);
end
end

function nb = blockslices(m)
% Slices per block: about a quarter million voxels, at least four slices.
nb = max(4, round(2^18 / (m(1) * m(2))));
end

function res = residual(It, M)
% Mean absolute residual over the points inside (It is 0 outside).
res = sum(abs(It(:)), 'double') / sum(M(:), 'double');
end

function D = deriv(V, d)
% Fourth-order central differences inside; second-order central ones next
% to the border and second-order one-sided ones on it, so that no voxel of
% a thin volume (all of whose slices may be border slices) is biased.
n = size(V, d);
if n == 1
  D = zeros(size(V), 'single');
  return;
end
if n == 2
  D = V;
  switch d
    case 1
      e = V(2, :, :) - V(1, :, :);
      D(1, :, :) = e;
      D(2, :, :) = e;
    case 2
      e = V(:, 2, :) - V(:, 1, :);
      D(:, 1, :) = e;
      D(:, 2, :) = e;
    otherwise
      e = V(:, :, 2) - V(:, :, 1);
      D(:, :, 1) = e;
      D(:, :, 2) = e;
  end
  return;
end
% The convolution is right from the third voxel to the third last; the
% slabs nearer the border, where it reads the zeros beyond, are redone
% (slabs 2 and n - 1 are one slab when n is 3).
D = conv1(V, single([-1 8 0 -8 1] / 12), d);
half = single(0.5);
switch d
  case 1
    D([2, n - 1], :, :) = (V([3, n], :, :) - V([1, n - 2], :, :)) * half;
    D(1, :, :) = (4 * V(2, :, :) - 3 * V(1, :, :) - V(3, :, :)) * half;
    D(n, :, :) = (3 * V(n, :, :) - 4 * V(n - 1, :, :) + V(n - 2, :, :)) * half;
  case 2
    D(:, [2, n - 1], :) = (V(:, [3, n], :) - V(:, [1, n - 2], :)) * half;
    D(:, 1, :) = (4 * V(:, 2, :) - 3 * V(:, 1, :) - V(:, 3, :)) * half;
    D(:, n, :) = (3 * V(:, n, :) - 4 * V(:, n - 1, :) + V(:, n - 2, :)) * half;
  otherwise
    D(:, :, [2, n - 1]) = (V(:, :, [3, n]) - V(:, :, [1, n - 2])) * half;
    D(:, :, 1) = (4 * V(:, :, 2) - 3 * V(:, :, 1) - V(:, :, 3)) * half;
    D(:, :, n) = (3 * V(:, :, n) - 4 * V(:, :, n - 1) + V(:, :, n - 2)) * half;
end
end

function Aref = intensitymatch(A, W, inside, sigma, tau)
% The fixed volume A mapped onto the intensities of the warped moving volume
% W: W = a A + b by least squares over a Gaussian window of scale sigma around
% each voxel (the points inside only), which takes out a smooth gain and
% offset between the scans. The fitted change D = (a - 1) A + b is kept where
% it is well above tau and shrunk where it is not: there it is mostly motion
% that the fit would otherwise explain away.
%
% A window of 2.5 voxels or wider along an axis (the finer levels of a large
% volume: 12 voxels on a whole head) varies so slowly along it that its sums
% are formed on a grid coarser by f = floor(sigma / 2.5) there: block sums of
% f(1) x f(2) x f(3) voxels, smoothed there by sigma ./ f, the fit made there,
% and a, mA and mW carried back by linear interpolation. The box of f voxels
% widens the window by under 1% and the interpolation is exact to a few
% thousandths of the change it carries; the cost is that of a few passes over
% the volume instead of 15 convolutions of 6 sigma + 1 taps.
n = size(A);
n(end+1:3) = 1;
sigma = sigma .* ones(1, 3);
f = max(1, floor(sigma / 2.5));
f(n == 1) = 1;
mask = single(inside);
Am = A .* mask;
if all(f == 1)
  G = smoother(size(A), sigma, 1:3);
  mass = smoothwith(mask, G) + single(1e-6);
  mA = smoothwith(Am, G) ./ mass;
  mW = smoothwith(W .* mask, G) ./ mass;
  cAW = smoothwith(Am .* W, G) ./ mass - mA .* mW;
  vA = smoothwith(Am .* A, G) ./ mass - mA .* mA;
else
  G = smoother(ceil(n ./ f), sigma ./ f, 1:3);
  mass = smoothwith(blocksum(mask, f), G) + single(1e-6 * prod(f));
  mW = smoothwith(blocksum(W .* mask, f), G) ./ mass;
  mask = [];
  mA = smoothwith(blocksum(Am, f), G) ./ mass;
  cAW = smoothwith(blocksum(Am .* W, f), G) ./ mass - mA .* mW;
  vA = smoothwith(blocksum(Am .* A, f), G) ./ mass - mA .* mA;
end
Am = [];
lam = single(0.01);
a = min(max((cAW + lam) ./ (vA + lam), single(0.5)), single(2));
if any(f > 1)
  a = upsample(a, f, n);
  mA = upsample(mA, f, n);
  mW = upsample(mW, f, n);
end
D = (a - 1) .* (A - mA) + (mW - mA);
D2 = D .* D;
Aref = A + D .* (D2 ./ (D2 + single(tau^2)));
end

function S = blocksum(V, f)
% Sums of V over blocks of f(1) x f(2) x f(3) voxels (zeros beyond the last
% voxel), one axis at a time.
n = size(V);
n(end+1:3) = 1;
m = ceil(n ./ f);
if any(m .* f > n)
  P = zeros(m .* f, 'single');
  P(1:n(1), 1:n(2), 1:n(3)) = V;
  V = P;
  P = [];
end
S = reshape(sum(reshape(V, f(1), []), 1), m(1), f(2) * m(2), f(3) * m(3));
S = reshape(sum(reshape(S, m(1), f(2), m(2) * f(3) * m(3)), 2), m(1), m(2), f(3) * m(3));
S = reshape(sum(reshape(S, m(1) * m(2), f(3), m(3)), 2), m(1), m(2), m(3));
end

function V = upsample(V, f, n)
% The field V on the grid of blocks of f voxels (BLOCKSUM's) carried to the
% n grid by linear interpolation between block centres, constant beyond
% the first and last centre, one axis at a time.
for d = find(f > 1)
  m = size(V, d);
  t = min(max(((1:n(d)) - (f(d) + 1) / 2) / f(d) + 1, 1), m);
  lo = min(floor(t), max(m - 1, 1));
  hi = min(lo + 1, m);
  shape = ones(1, 3);
  shape(d) = n(d);
  w = reshape(single(t - lo), shape);
  at = {':', ':', ':'};
  to = at;
  at{d} = lo;
  to{d} = hi;
  V = V(at{:}) .* (1 - w) + V(to{:}) .* w;
end
end

function G = smoother(n, sigma, dims)
% A separable Gaussian for arrays of size n, of scale sigma (one for every
% axis, or one per axis): the 1-D kernels, the smoothed axes, and the
% reciprocal of the kernel mass that stays inside at each voxel, so that
% smoothing costs one convolution per axis and a product. The reciprocal is
% 1 in the interior, so it is kept as one product over the first two axes
% (broadcast over the slices) and one per slice for the r slices next to
% either end of the third.
if nargin < 3
  dims = 1:3;
end
n(end+1:3) = 1;
if isscalar(sigma)
  sigma = repmat(sigma, 1, 3);
end
G = struct('kernel', {{single(1), single(1), single(1)}}, 'dims', [], 'plane', single(1), ...
           'ends', {{}}, 'lo', single(1), 'hi', single(1));
G.dims = dims(n(dims) > 1 & sigma(dims) > 0);
for d = G.dims
  r = ceil(3 * sigma(d));
  g = exp(-(-r:r).^2 / (2 * sigma(d)^2));
  G.kernel{d} = single(g / sum(g));
  mass = 1 ./ conv(ones(n(d), 1), double(G.kernel{d}(:)), 'same');
  if d == 1
    G.plane = G.plane .* single(mass);
  elseif d == 2
    G.plane = G.plane .* single(mass');
  else
    e = min(r, floor(n(3) / 2));
    G.ends = {1:e, n(3)-e+1:n(3)};
    G.lo = reshape(single(mass(1:e)), 1, 1, e);
    G.hi = reshape(single(mass(n(3)-e+1:n(3))), 1, 1, e);
  end
end
end

function V = smoothwith(V, G)
% V smoothed by the separable Gaussian G of SMOOTHER.
V = smoothslices(smoothplane(V, G), G);
end

function V = smoothplane(V, G)
% The part of smoothwith along the first two axes (any number of slices).
for d = G.dims(G.dims < 3)
  V = conv1(V, G.kernel{d}, d);
end
if ~isempty(G.dims)
  V = V .* G.plane;
end
end

function V = smoothslices(V, G)
% The part of smoothwith along the third axis.
if ~isempty(G.ends)
  V = conv1(V, G.kernel{3}, 3);
  V(:, :, G.ends{1}) = V(:, :, G.ends{1}) .* G.lo;
  V(:, :, G.ends{2}) = V(:, :, G.ends{2}) .* G.hi;
end
end

function V = conv1(V, k, d)
% The central part of the convolution of V with the kernel k (odd length)
% along dimension d of a 3-D array. Along the first and last dimension the
% array is a matrix to conv2 without a copy (reshape shares the data).
[n1, n2, n3] = size(V);
if d == 1
  V = reshape(conv2(reshape(V, n1, n2 * n3), k(:), 'same'), n1, n2, n3);
elseif d == 3
  V = reshape(conv2(reshape(V, n1 * n2, n3), k(:)', 'same'), n1, n2, n3);
else
  V = convn(V, k(:)', 'same');
end
end
