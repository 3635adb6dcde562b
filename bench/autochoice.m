function R = autochoice(folder, names, varargin)
% AUTOCHOICE  flow3d's intensity 'auto' against each forced term, and its time against another flow3d's.
%
%   R = autochoice(folder, names)
%   R = autochoice(folder, names, Name, Value, ...)
%
%   For each pair written by bench/alignpairs.py into folder, runs flow3d on
%   one thread with the pair's voxel size ('spacing') with intensity 'same',
%   'local', 'structure' and 'auto', and gives each field's true error (mean
%   end-point error over the pair's scoring voxels, in mm where the pair
%   says so, else in voxels), the term 'auto' took, its trial's measures
%   (info.trial) and whether it is within 10% (or 0.01) of the better
%   forced term. With 'old', the name of another flow3d on the path (today's,
%   renamed, with its private folder beside it), both 'auto' runs are timed
%   'reps' times each, alternately in the same process.
%
%   Options (Name, Value)
%     'old'    the function name of the flow3d to time against ('' for none)
%     'reps'   timed runs of each 'auto' (default 3; the median is given)
%     'out'    a text file the lines are appended to ('' for none)
%
%   Example (from the repository, after building gcc-O2)
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs head-smooth
%     % git show main:toolbox/flow3d.m | sed '1s/= flow3d(/= flow3d_old(/' > /tmp/old/flow3d_old.m
%     % and main's toolbox/private copied to /tmp/old/private
%     addpath build/gcc-O2/octave toolbox bench /tmp/old
%     R = autochoice('/tmp/pairs', {'head-smooth'}, 'old', 'flow3d_old');
%
%   See also ALIGNPAIR, FLOW3D.

p = inputParser;
p.addParameter('old', '');
p.addParameter('reps', 3);
p.addParameter('out', '');
p.parse(varargin{:});
o = p.Results;
if ischar(names)
  names = {names};
end
R = struct([]);
for q = 1:numel(names)
  R = [R, onepair(folder, names{q}, o)]; %#ok<AGROW>
end
end

function r = onepair(folder, name, o)
[I1, I2, truth, mask, h, ~, scale] = alignpair(folder, name);
n = size(I1);
n(end+1:3) = 1;
small = {I1(1:8, 1:8, 1:min(8, n(3))), I2(1:8, 1:8, 1:min(8, n(3))), 'threads', 1};
warning('off', 'flow3d:fit');
warning('off', 'flow3d:diverged');
flow3d(small{:});
if ~isempty(o.old)
  feval(o.old, small{:});
end
terms = {'same', 'local', 'structure', 'auto'};
epe = zeros(1, 4);
time = zeros(1, 4);
for t = 1:4
  tic;
  [u, v, w, info] = flow3d(I1, I2, 'intensity', terms{t}, 'spacing', h, 'threads', 1);
  time(t) = toc;
  epe(t) = mean(pairerror(cat(4, u, v, w), truth, mask, scale));
end
chosen = info.intensity;
trial = info.trial;
best = min(epe(1:3));
ok = epe(4) <= max(1.1 * best, best + 0.01);
told = NaN(1, o.reps);
tnew = NaN(1, o.reps);
if ~isempty(o.old)
  for k = 1:o.reps
    tic;
    feval(o.old, I1, I2, 'spacing', h, 'threads', 1);
    told(k) = toc;
    tic;
    flow3d(I1, I2, 'spacing', h, 'threads', 1);
    tnew(k) = toc;
  end
end
measures = '';
for k = 1:numel(trial)
  measures = [measures, sprintf(' %s %.4f', trial(k).intensity(1:2), trial(k).align)]; %#ok<AGROW>
end
line = sprintf(['%-22s same %7.4f local %7.4f structure %7.4f | auto %7.4f (%-9s) %s | ' ...
                'time s/l/s/a %5.2f %5.2f %5.2f %5.2f | auto old %5.2f new %5.2f (%.3f) | ngf%s'], ...
               name, epe(1:4), chosen, ifelse(ok, 'ok', 'MISS'), time, median(told), ...
               median(tnew), median(tnew) / median(told), measures);
reportline(line, o.out);
r = struct('name', name, 'epe', epe, 'time', time, 'chosen', chosen, 'trial', trial, ...
           'ok', ok, 'told', told, 'tnew', tnew);
end

function s = ifelse(c, a, b)
if c
  s = a;
else
  s = b;
end
end
