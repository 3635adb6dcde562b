function callcost(calls, rounds)
% CALLCOST  Time small calls of voxsample and flowrelax against a module that does nothing.
%
%   callcost
%   callcost(calls, rounds)
%
% Builds, with mkoctfile --mex in a temporary folder, a module that only
% creates its outputs (one 1x1 single per output asked for), and times, in
% one session, calls of voxsample and flowrelax and of that empty module with
% the same arguments and the same number of outputs: what the host itself
% costs per call. Prints a table of microseconds per call, the median over
% the rounds, and the ratios:
%   - one-point and 64-point voxsample calls and a 1x1x1 flowrelax call (one
%     sweep) against the empty module;
%   - a voxsample call of 4096 points in a 32^3 volume, in ns per point,
%     against that of a large call (2^20 points) in the same volume.
% The points are a smooth warp of the 32^3 grid (as a registration resamples
% an image), tiled along the slices for the large call.
%
% Arguments:
%   calls   calls per round of each small case (default 20000); cases with
%           many points make fewer, at least 20
%   rounds  rounds, each timing every case once (default 5)
%
% Run from the repository after building the default configuration, on one
% core:
%   taskset -c 7 octave-cli --norc --no-history --path build/gcc-O2/octave --path bench --eval callcost
%
% Example:
%   callcost(2000, 3)
%
% See also voxsample, flowrelax, mkoctfile.

if nargin < 1
  calls = 20000;
end
if nargin < 2
  rounds = 5;
end

folder = tempname();
mkdir(folder);
cleanup = onCleanup(@() removefolder(folder));
buildempty(folder);
addpath(folder);

% voxsample's cases: {label, V, X, Y, Z}.
rand('seed', 5);
[X, Y, Z] = warp(32);
V32 = single(rand(32, 32, 32));
tiles = 32;
Xl = repmat(X, [1, 1, tiles]);
Yl = repmat(Y, [1, 1, tiles]);
Zl = repmat(Z, [1, 1, tiles]);
samples = {
  'voxsample, 1 point, V 8x8x8', single(rand(8, 8, 8)), single(4.25), single(3.5), single(5.75)
  'voxsample, 64 points in 32^3', V32, X(1:64)', Y(1:64)', Z(1:64)'
  'voxsample, 4096 points in 32^3', V32, X(1:4096)', Y(1:4096)', Z(1:4096)'
  sprintf('voxsample, 2^%d points in 32^3', log2(numel(Xl))), V32, Xl, Yl, Zl
};
nsamples = size(samples, 1);

% flowrelax on a 1x1x1 grid, one sweep: J diagonal, a small right-hand side.
one = single(1);
zero = single(0);
relaxargs = {one, zero, zero, single(0.5), one, zero, single(-0.25), one, single(0.125), ...
             zero, zero, zero, 1, 0.1, 1.9, 1, 1, 1};

t = zeros(rounds, nsamples + 1);
e = zeros(rounds, nsamples + 1);
for r = 1:rounds
  for k = 1:nsamples
    n = count(calls, numel(samples{k, 3}));
    [t(r, k), e(r, k)] = timesample(n, samples{k, 2:5});
  end
  [t(r, end), e(r, end)] = timerelax(calls, relaxargs);
end
us = median(t, 1) * 1e6;
emptyus = median(e, 1) * 1e6;
points = [cellfun(@numel, samples(:, 3))', 1];
perpoint = us ./ points * 1e3;
large = perpoint(nsamples);

fprintf('Median of %d rounds; up to %d calls per case and round.\n\n', rounds, calls);
fprintf('| call | us per call | ns per point | empty module, same arguments | ratio |\n');
fprintf('|---|---:|---:|---:|---|\n');
for k = 1:nsamples
  if k == nsamples
    ratio = 'the large call';
  elseif points(k) <= 64
    ratio = sprintf('%.2fx the empty module', us(k) / emptyus(k));
  else
    ratio = sprintf('%.2fx the large call per point', perpoint(k) / large);
  end
  fprintf('| %s | %.2f | %.2f | %.2f | %s |\n', samples{k, 1}, us(k), perpoint(k), ...
          emptyus(k), ratio);
end
fprintf('| flowrelax, 1x1x1, one sweep | %.2f | | %.2f | %.2fx the empty module |\n', ...
        us(end), emptyus(end), us(end) / emptyus(end));
end

function n = count(calls, points)
% Calls per round: fewer for many points, so each case takes similar time.
n = min(calls, max(20, round(5e7 / points)));
end

function [t, e] = timesample(n, V, X, Y, Z)
out = voxsample(V, X, Y, Z);  %#ok<NASGU> (first call: loading, first touch)
out = callcost_empty(V, X, Y, Z);  %#ok<NASGU>
tic;
for i = 1:n
  out = voxsample(V, X, Y, Z);  %#ok<NASGU>
end
t = toc / n;
tic;
for i = 1:n
  out = callcost_empty(V, X, Y, Z);  %#ok<NASGU>
end
e = toc / n;
end

function [t, e] = timerelax(n, a)
[du, dv, dw] = flowrelax(a{:});  %#ok<ASGLU>
[du, dv, dw] = callcost_empty(a{:});  %#ok<ASGLU>
tic;
for i = 1:n
  [du, dv, dw] = flowrelax(a{:});  %#ok<ASGLU>
end
t = toc / n;
tic;
for i = 1:n
  [du, dv, dw] = callcost_empty(a{:});  %#ok<ASGLU>
end
e = toc / n;
end

function [X, Y, Z] = warp(n)
% Every voxel of an n^3 grid, moved by a smooth warp of up to two voxels.
[c, r, s] = meshgrid(1:n, 1:n, 1:n);
k = 2 * pi / n;
clampn = @(a) min(max(a, 1), n);
Y = single(clampn(r + 2 * sin(k * (c + 0.5 * s) + 0.3)));
X = single(clampn(c + 2 * sin(k * (s + 0.7 * r) + 1.1)));
Z = single(clampn(s + 2 * cos(k * (r + 0.3 * c))));
end

function buildempty(folder)
% The module that does nothing but create its outputs.
source = fullfile(folder, 'callcost_empty.c');
fid = fopen(source, 'w');
if fid < 0
  error('callcost:write', 'Cannot write %s.', source);
end
fprintf(fid, '%s\n', ...
  '#include "mex.h"', ...
  'void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])', ...
  '{', ...
  '    int k;', ...
  '    (void)nrhs;', ...
  '    (void)prhs;', ...
  '    for (k = 0; k < (nlhs > 1 ? nlhs : 1); ++k)', ...
  '        plhs[k] = mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxREAL);', ...
  '}');
fclose(fid);
[output, status] = mkoctfile('--mex', '-o', fullfile(folder, 'callcost_empty.mex'), source);
if status ~= 0
  error('callcost:build', 'mkoctfile --mex failed:\n%s', output);
end
end

function removefolder(folder)
rmpath(folder);
if exist(folder, 'dir')
  if exist('confirm_recursive_rmdir', 'builtin')
    confirm_recursive_rmdir(false, 'local');  % Octave asks otherwise
  end
  rmdir(folder, 's');
end
end
