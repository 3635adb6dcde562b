function pairtime(folder, names, out, varargin)
% PAIRTIME  One timed flow3d call on each pair, on one thread, with its error and the term taken.
%
%   pairtime(folder, names, out)
%   pairtime(folder, names, out, Name, Value, ...)
%
%   For each pair NAME that bench/alignpairs.py wrote into folder, runs the
%   flow3d on the path as a user would ('spacing' the pair's voxel size, the
%   defaults otherwise) on one thread and appends a line to the text file
%   out: the name, the seconds, the mean end-point error over the pair's
%   scoring voxels (mm where the pair says so, else voxels) and the term it
%   took. Name, Value pairs go to flow3d as well. A call on a small pair first loads the code. bench/pairtime.sh runs
%   it in turn with two builds, several rounds, and gives the medians.
%
%   Example (from the repository, after building gcc-O2)
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth
%     addpath build/gcc-O2/octave bench
%     pairtime('/tmp/pairs', {'smooth'}, '/tmp/pairtime.txt');
%
%   See also ALIGNPAIR, PAIRERROR, AUTOCHOICE.

if ischar(names)
  names = {names};
end
warning('off', 'flow3d:fit');
warning('off', 'flow3d:diverged');
small = rand(8, 8, 8, 'single');
flow3d(small, small, 'threads', 1);
for q = 1:numel(names)
  [I1, I2, truth, mask, h, ~, scale] = alignpair(folder, names{q});
  tic;
  [u, v, w, info] = flow3d(I1, I2, 'spacing', h, 'threads', 1, varargin{:});
  t = toc;
  epe = mean(pairerror(cat(4, u, v, w), truth, mask, scale));
  reportline(sprintf('%s %.4f %.6f %s', names{q}, t, epe, info.intensity), out);
end
end
