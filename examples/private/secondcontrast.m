function T2 = secondcontrast(T1)
% SECONDCONTRAST  A T1-weighted volume as a T2-weighted scan of the same head
% would show it, in [0, 1].
%
%   T2 = secondcontrast(T1)
%
%   A smooth map of the T1 intensity (scaled to [0, 1] by its range), not
%   monotone, through points at the tissues' T1 intensities: 0 -> 0, the
%   background -> 0.05 (where it is above 0), a third of the way from the background to CSF ->
%   0.9, CSF -> 1, grey matter -> 0.6, white matter -> 0.35, fat -> 0.8 and
%   1 -> 0.85, by piecewise cubic Hermite interpolation (no overshoot
%   between the points). So CSF is bright, white matter darker than grey,
%   fat and the scalp apart from both, the background and the skull dark.
%
%   The tissues' levels: the background is the 99th percentile of the
%   voxels outside the head (the volume smoothed by a voxel, above a tenth
%   of its range, and every voxel that no line along a voxel axis reaches
%   from the border without crossing it); CSF, grey and white matter are
%   three classes of a k-means of the intensities over the head, below their
%   98th percentile and above the background (started from the 10th, 50th
%   and 90th percentiles); fat lies as far above white matter as twice white
%   matter's step over grey (the bright tail of fat, scalp and vessels is
%   too small a class to find).

V = double(T1);
V = (V - min(V(:))) / max(max(V(:)) - min(V(:)), eps);
outside = ~filled(smooth(V, 1) > 0.1);
background = percentile(V(outside), 99);
v = V(~outside);
v = v(v < percentile(v, 98) & v > background);
c = kmeans1(v, percentile(v, [10 50 90]));
csf = c(1);  grey = c(2);  white = c(3);
fat = white + 2 * (white - grey);
x = [0, background, background + (csf - background) / 3, csf, grey, white, min(fat, 0.5 * (white + 1)), 1];
y = [0, 0.05, 0.9, 1, 0.6, 0.35, 0.8, 0.85];
if background <= 0
  x(1) = [];  y(1) = [];                              % a background of 0 only
end
T2 = reshape(single(interp1(x, y, V(:), 'pchip')), size(V));
end

function V = smooth(V, sigma)
% A Gaussian of sigma voxels along each axis (zero outside).
t = -ceil(3 * sigma):ceil(3 * sigma);
g = exp(-0.5 * (t / sigma).^2);
g = g / sum(g);
for d = 1:3
  V = convn(V, reshape(g, [ones(1, d - 1), numel(g), 1]), 'same');
end
end

function F = filled(M)
% M and every voxel that no line along a voxel axis reaches from the border
% without crossing M.
out = false(size(M));
for d = 1:3
  out = out | cumsum(M, d) == 0 | flip(cumsum(flip(M, d), d), d) == 0;
end
F = ~out;
end

function q = percentile(v, p)
s = sort(v(:));
q = s(max(1, min(numel(s), round(p / 100 * numel(s)))));
q = q(:)';
end

function c = kmeans1(v, c)
% Lloyd's iterations on the values v from the centres c; the centres, ascending.
c = sort(c);
for k = 1:100
  cut = (c(1:end-1) + c(2:end)) / 2;
  label = 1 + (v > cut(1)) + (v > cut(2));
  next = accumarray(label, v, [3 1])' ./ max(accumarray(label, 1, [3 1])', 1);
  if max(abs(next - c)) < 1e-9
    break
  end
  c = next;
end
end
