function opprofilepair(folder, name, varargin)
% OPPROFILEPAIR  flow3d on one bench pair on one thread, its module's time by operation and size.
%
%   opprofilepair(folder, name, Name, Value, ...)
%
%   Runs flow3d once on a small volume (to load the code) and then on the
%   pair NAME of folder (bench/alignpairs.py), with 'spacing' its voxel
%   size, one thread and the Name, Value pairs given, under the timed
%   stand-in of the module (bench/opprofile/flowlevel.m); prints the call's
%   seconds, the module's and, a line each, every operation and size with
%   its calls and seconds, the costliest first.
%
%   Example (what bench/opprofile.sh runs)
%     opprofilepair('/tmp/pairs', 'head-thick', 'intensity', 'same');
%
%   See also ALIGNPAIR, PAIRTIME.

global OPPROFILE
warning('off', 'flow3d:fit');
warning('off', 'flow3d:diverged');
small = rand(8, 8, 8, 'single');
flow3d(small, small, 'threads', 1);
[I1, I2, ~, ~, h] = alignpair(folder, name);
OPPROFILE = [];
t = tic;
[~, ~, ~, info] = flow3d(I1, I2, 'spacing', h, 'threads', 1, varargin{:});
total = toc(t);
[~, order] = sort(OPPROFILE.time, 'descend');
fprintf('%s: %.3f s, flowlevel %.3f s, intensity ''%s''\n', name, total, sum(OPPROFILE.time), ...
        info.intensity);
for k = order
  fprintf('  %-36s %4d calls %8.4f s\n', OPPROFILE.keys{k}, OPPROFILE.calls(k), OPPROFILE.time(k));
end
end
