function R = skullstripped(folder, names, varargin)
% SKULLSTRIPPED  flow3d's two-contrast term on skull-stripped brains and heads.
%
%   R = skullstripped(FOLDER, NAMES, 'intensity', I, 'out', FILE)
%
%   For each pair NAME of FOLDER (written by bench/alignpairs.py), flow3d
%   with intensity I (default 'structure') on one thread with the pair's
%   'spacing': the true mean end-point error of the field returned and of no
%   motion (the pair's scoring voxels; mm where the pair says so), the share
%   of those voxels beyond 2 mm and the largest error, and for the moved
%   pairs (NAME ending in 'moved') the global motion (info.affine) against
%   the rigid motion closest to the true field over the scoring voxels (least
%   squares; bench/peers/flow3d_peers.py's moved is 10 degrees and about
%   1 cm plus a smooth field, whose rigid part moves that fit by about 1.3
%   degrees): the angle of the rotation between them (degrees) and the mean
%   distance of the two maps over the scoring voxels (mm). One line per
%   pair, also appended to FILE when given.
%
%   Example
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs bet-contrast-moved
%     addpath build/gcc-O2/octave bench
%     R = skullstripped('/tmp/pairs', {'bet-contrast-moved'});
%
%   See also FLOW3D, ALIGNFIT, ALIGNPAIR, AFFINEFIELD.

p = inputParser;
p.addParameter('intensity', 'structure');
p.addParameter('out', '');
p.parse(varargin{:});
o = p.Results;
if ischar(names)
  names = {names};
end
R = struct('name', {}, 'epe', {}, 'none', {}, 'over2', {}, 'worst', {}, 'angle', {}, ...
           'rigid', {}, 'warn', {}, 'sec', {});
for q = 1:numel(names)
  [I1, I2, truth, mask, h, mm, scale] = alignpair(folder, names{q});
  n = size(I1);
  n(end+1:3) = 1;
  flow3d(I1(1:8, 1:8, 1:min(8, n(3))), I2(1:8, 1:8, 1:min(8, n(3))), 'threads', 1);
  lastwarn('');
  warning('off', 'flow3d:fit');
  warning('off', 'flow3d:diverged');
  tic;
  [u, v, w, info] = flow3d(I1, I2, 'intensity', o.intensity, 'spacing', h, 'threads', 1);
  sec = toc;
  [~, id] = lastwarn();
  warning('on', 'flow3d:fit');
  warning('on', 'flow3d:diverged');
  d = pairerror(cat(4, u, v, w), truth, mask, scale);
  z = pairerror(zeros([n 3], 'single'), truth, mask, scale);
  angle = NaN;
  rigid = NaN;
  if numel(names{q}) >= 5 && strcmp(names{q}(end-4:end), 'moved')
    [r, c, s] = ndgrid(1:n(1), 1:n(2), 1:n(3));
    X = [r(mask) c(mask) s(mask)]';
    [Rt, tt] = closestrigid(X, truth, mask, scale);
    Ra = info.affine(1:3, 1:3);
    angle = acosd(max(-1, min(1, (trace(Ra * Rt') - 1) / 2)));
    Yt = Rt * X + tt;
    Ya = info.affine(1:3, :) * [X; ones(1, size(X, 2))];
    rigid = mean(sqrt(sum(((Ya - Yt) .* scale(:)) .^ 2, 1)));
  end
  r = struct('name', names{q}, 'epe', mean(d), 'none', mean(z), 'over2', mean(d > 2), ...
             'worst', max(d), 'angle', angle, 'rigid', rigid, 'warn', id, 'sec', sec);
  R(end+1) = r; %#ok<AGROW>
  line = sprintf(['%-24s %-9s epe %8.4f  none %7.3f  >2mm %6.3f%%  max %6.2f  ' ...
                  'affine %6.2f deg %7.3f mm  %6.2f s  %s'], r.name, info.intensity, r.epe, ...
                 r.none, 100 * r.over2, r.worst, angle, rigid, sec, id);
  reportline(line, o.out);
end
end

function [Rt, tt] = closestrigid(X, truth, mask, scale)
% The rigid map x -> Rt x + tt (subscripts) closest, in mm, to where the true
% field takes the points X (Kabsch).
Y = X;
for k = 1:3
  t = truth(:, :, :, k);
  Y(k, :) = Y(k, :) + t(mask)';
end
h = scale(:);
Xm = X .* h;
Ym = Y .* h;
mx = mean(Xm, 2);
my = mean(Ym, 2);
[U, ~, V] = svd((Ym - my) * (Xm - mx)');
Rm = U * diag([1 1 det(U * V')]) * V';
% In subscripts: y = diag(1./h) (Rm diag(h) x + my - Rm mx).
Rt = diag(1 ./ h) * Rm * diag(h);
tt = (my - Rm * mx) ./ h;
end
