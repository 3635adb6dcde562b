function two = twocontrasts(P, c)
% TWOCONTRASTS  Whether FLOW3D's volumes show one anatomy in two contrasts.
%
%   TWO = twocontrasts(P, C)
%
%   The evidence intensity 'auto' takes 'structure' on (a T1 and a T2, say),
%   from the pyramid P of the volumes scaled together (FLOW3DPYRAMID): on
%   some level, the intensities of either volume are explained by those of
%   the other far better by any function than by an increasing linear one.
%   The test is of the joint intensities alone, not of a data term: the
%   correlation ratio eta^2 (over 32 bins of equal count, the better of the
%   two ways) against the squared correlation r^2 (0 when r is negative), on
%   every level of 1000 to 2^20 voxels (or the coarsest, when none is; over
%   every voxel in the mask, or a regular sample of about 2^14): two
%   contrasts when on any of them 1 - r^2 > C.contrastratio (1 - eta^2). A
%   coarse level keeps the relation of large structures under a motion of
%   several voxels, a fine one that of a fine texture. One contrast with a
%   gain, noise or a motion gives ratios of 0.5 to 1.2 on every level; two
%   contrasts, 1.5 to 7 on the best.
%
%   Example (inside FLOW3D)
%     two = twocontrasts(P, flow3dconstants());
%
%   See also TRIALMATCH, LEVELTERMS, FLOW3DPYRAMID.

sizes = P.sizes;
voxels = prod(sizes, 2);
% From the finest level to the coarsest.
qs = flipud(find(voxels >= 1000 & voxels <= 2^20))';
if isempty(qs)
  qs = 1;
end
two = false;
for q = qs
  % Every voxel, or every few, up to about 2^14 of them (in the order of
  % the grid).
  take = 1:ceil(voxels(q) / 2^14):voxels(q);
  a = double(P.fixed{q}(take)');
  b = double(P.moving{q}(take)');
  if ~isempty(P.masks)
    M = P.masks{q};
    a = a(M(take) ~= 0);
    b = b(M(take) ~= 0);
  end
  if numel(a) < 64 || ~(std(a) > 0 && std(b) > 0)
    continue;
  end
  r = max(0, corr(a, b));
  eta = max(correlationratio(b, a), correlationratio(a, b));
  if 1 - r ^ 2 > c.contrastratio * (1 - eta)
    two = true;
    return;
  end
end
end

function e = correlationratio(y, x)
% The share of the variance of y that its mean over each of 32 bins of x
% of equal count explains.
n = numel(x);
[~, order] = sort(x);
bin = zeros(n, 1);
bin(order) = floor((0:n-1)' * 32 / n) + 1;
mu = accumarray(bin, y) ./ accumarray(bin, 1);
e = 1 - sum((y - mu(bin)) .^ 2) / sum((y - mean(y)) .^ 2);
end
