function d = pairerror(F, truth, mask, scale)
% PAIRERROR  The end-point errors of a field against a pair's true field, over its scoring voxels.
%
%   d = pairerror(F, truth, mask, scale)
%
%   F and truth are n-by-3 fields (voxels of the pair, 4-D), mask the pair's
%   scoring voxels and scale its voxel size in the unit errors are given in
%   (ALIGNPAIR's). d: the length of F - truth in that unit at each voxel of
%   mask (in single, as double). mean(d) is the mean end-point error.
%
%   Example
%     [I1, I2, truth, mask, h, ~, scale] = alignpair('/tmp/pairs', 'head-smooth');
%     [u, v, w] = flow3d(I1, I2, 'spacing', h);
%     mean(pairerror(cat(4, u, v, w), truth, mask, scale))
%
%   See also ALIGNPAIR, REPORTLINE.

e = zeros(size(mask), 'single');
for k = 1:3
  e = e + ((F(:, :, :, k) - truth(:, :, :, k)) * scale(k)) .^ 2;
end
d = double(sqrt(e(mask)));
end
