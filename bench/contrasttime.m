function R = contrasttime(folder, pairs, varargin)
% CONTRASTTIME  flow3d on two contrasts against one: the time of each and their errors.
%
%   R = contrasttime(FOLDER, PAIRS, 'reps', N, 'out', FILE)
%
%   PAIRS is a cell array of two columns, a row for each kind of pair of
%   FOLDER (written by bench/alignpairs.py): the pair of one contrast and
%   that of two ({'head-smooth', 'head-contrast-smooth'}). Each pair is
%   registered by flow3d as a user calls it, intensity 'auto', its
%   'spacing', on one thread, N times (default 2) after a warm-up on a
%   small crop; the time is the least of the N. Printed for each row: the
%   two times and their ratio, the mean end-point error of each (mm where
%   the pair says so, else voxels; the pair's scoring voxels), and for the
%   pair of two contrasts the term taken, its voxels beyond 2 (mm) and its
%   largest error. One line a row, also appended to FILE when given. Run it
%   under taskset on one core, once for each build compared, one after the
%   other on the same core.
%
%   Example
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth contrast-smooth
%     addpath build/gcc-O2/octave bench
%     R = contrasttime('/tmp/pairs', {'smooth', 'contrast-smooth'});
%
%   See also FLOW3D, ALIGNPAIR, PAIRERROR, SKULLSTRIPPED.

p = inputParser;
p.addParameter('reps', 2);
p.addParameter('out', '');
p.parse(varargin{:});
o = p.Results;
R = struct('one', {}, 'two', {}, 'sec', {}, 'ratio', {}, 'epe', {}, 'over2', {}, 'worst', {}, ...
           'intensity', {});
for q = 1:size(pairs, 1)
  r = struct('one', pairs{q, 1}, 'two', pairs{q, 2}, 'sec', [NaN NaN], 'ratio', NaN, ...
             'epe', [NaN NaN], 'over2', NaN, 'worst', NaN, 'intensity', '');
  for k = 1:2
    [I1, I2, truth, mask, h, ~, scale] = alignpair(folder, pairs{q, k});
    n = size(I1);
    n(end+1:3) = 1;
    flow3d(I1(1:8, 1:8, 1:min(8, n(3))), I2(1:8, 1:8, 1:min(8, n(3))), 'threads', 1);
    state = warning('off', 'flow3d:fit');
    warning('off', 'flow3d:diverged');
    t = Inf;
    for j = 1:o.reps
      tic;
      [u, v, w, info] = flow3d(I1, I2, 'spacing', h, 'threads', 1);
      t = min(t, toc);
    end
    warning(state);
    d = pairerror(cat(4, u, v, w), truth, mask, scale);
    r.sec(k) = t;
    r.epe(k) = mean(d);
    if k == 2
      r.over2 = sum(d > 2);
      r.worst = max(d);
      r.intensity = info.intensity;
    end
  end
  r.ratio = r.sec(2) / r.sec(1);
  R(end+1) = r; %#ok<AGROW>
  reportline(sprintf(['%-12s %6.3f s epe %.4f | %-22s %-9s %6.3f s epe %.4f  >2 %5d  ' ...
                      'max %5.2f | ratio %.2f'], r.one, r.sec(1), r.epe(1), r.two, ...
                     r.intensity, r.sec(2), r.epe(2), r.over2, r.worst, r.ratio), o.out);
end
end
