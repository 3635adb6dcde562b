function rows = flow3d_scale(varargin)
% FLOW3D_SCALE  Time and peak memory of flow3d from small volumes to a CT-sized one.
%
%   flow3d_scale
%   flow3d_scale(Name, Value, ...)
%   ROWS = flow3d_scale(...)
%
%   A benchmark, not a test. For each size, the anatomical MRI of nibabel's
%   test data (33x41x25) is resampled with voxsample to that size (the fixed
%   volume I1) and moved by a known smooth field D of up to 1.5 voxels, half
%   a period over each extent (the moving volume I2, I2(x + D(x)) = I1(x));
%   both are single, made one slice at a time. flow3d runs with its defaults
%   and one table row is printed per size:
%
%     seconds     the median of the timed calls (3 below 4 M voxels, else 1),
%                 after one untimed call at the first size (parsing, loading)
%     ns/voxel    seconds per voxel of the volume
%     peak MB     the process's peak resident memory during the call (VmHWM
%                 of /proc/self/status, reset just before the call through
%                 /proc/self/clear_refs), or n/a where the host has no such
%                 file; B/voxel is that peak less what the process held when
%                 the benchmark started, per voxel (the two input volumes,
%                 8 bytes a voxel, among it)
%     EPE         mean end-point error against D over the interior (a tenth
%                 of each extent off every face), in voxels
%     threads     the threads of flowlevel (the 'threads' option; 0 shows
%                 as the processors the process may use)
%     solver, flowlevel, rest
%                 where the time goes, as parts of the median time in the
%                 shares of one more call under the profiler: solver
%                 (flowrelax's kernel, as info.levels reports it), flowlevel
%                 (the rest of that module: warps, intensity matching,
%                 residuals, motion tensors, pyramid, the field's expansion
%                 and update) and the rest, in M code (normalisation, noise,
%                 global motion, levels, divergence decisions)
%
%   Options (Name, Value)
%     'sizes'     one size per row, default [64 64 64; 99 123 75;
%                 128 128 128; 256 256 176]
%     'profile'   false skips the profiled call and the breakdown (it doubles
%                 the time of a size). Default true.
%     'threads'   flow3d's 'threads' option. Default 0 (one per processor
%                 the process may use).
%
%   ROWS is a struct array with the fields size, seconds, nsPerVoxel,
%   peakMB, bytesPerVoxel (NaN where not available), threads, epe and share
%   (the percentages of solver, flowlevel and rest).
%
%   Example, from the repository after building the default configuration,
%   on one core:
%     taskset -c 5 octave-cli --norc --no-history --path build/gcc-O2/octave --path bench --eval flow3d_scale
%     ... --eval "flow3d_scale('sizes', [512 512 300], 'profile', false)"
%
%   See also FLOW3D, VOXSAMPLE.

p = inputParser;
p.FunctionName = 'flow3d_scale';
p.addParameter('sizes', [64 64 64; 99 123 75; 128 128 128; 256 256 176], ...
               @(x) isnumeric(x) && size(x, 2) == 3 && all(x(:) >= 2));
p.addParameter('profile', true, @(x) isscalar(x) && (islogical(x) || isnumeric(x)));
p.addParameter('threads', 0, @(x) isscalar(x) && x >= 0 && x == round(x));
p.parse(varargin{:});
threads = p.Results.threads;
shown = threads;
if threads == 0
  shown = nproc();
end
sizes = p.Results.sizes;
profiled = logical(p.Results.profile);

here = fileparts(mfilename('fullpath'));
addpath(fullfile(here, '..', 'examples'));
mri = single(niiread(nibabeldata('anatomical.nii')));
% Where the time goes: the solver (inside flowlevel, which reports its time
% in info.levels), the rest of flowlevel, and the M code around it; the
% Jacobian of info is left out.
members = {{'flowlevel'}, {'flowjacobian'}};

procstatus = '/proc/self/status';
havestatus = exist(procstatus, 'file') == 2;
start = NaN;
if havestatus
  start = statuskb(procstatus, 'VmRSS');
end
% The smooth field: component k varies along the other two axes.
amp = 1.5;
phase = [0.3 1.1; 1.7 0.4; 2.5 2.0];
others = [2 3; 1 3; 1 2];

if exist('OCTAVE_VERSION', 'builtin')
  host = ['Octave ', OCTAVE_VERSION];
else
  host = ['MATLAB ', version];
end
fprintf('flow3d with its defaults, %s, %d threads\n\n', host, shown);
fprintf(['| size | voxels | threads | seconds | ns/voxel | peak MB | B/voxel | EPE | ' ...
         'solver | flowlevel | rest |\n']);
fprintf('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n');
warmed = false;
rows = struct('size', {}, 'seconds', {}, 'nsPerVoxel', {}, 'peakMB', {}, ...
              'bytesPerVoxel', {}, 'threads', {}, 'epe', {}, 'share', {});
for i = 1:size(sizes, 1)
  n = sizes(i, :);
  N = prod(n);
  lam = 2 * n;
  D = @(x, k) amp * sin(2 * pi * x{others(k, 1)} / lam(others(k, 1)) + phase(k, 1)) ...
                  .* cos(2 * pi * x{others(k, 2)} / lam(others(k, 2)) + phase(k, 2));
  % The volumes, one slice at a time: I1 is the MRI stretched corner to
  % corner; I2(y) = I1(x) with x + D(x) = y (x found by fixed-point iteration,
  % which converges fast: D changes by at most 0.05 voxels per voxel).
  m = size(mri);
  I1 = zeros(n, 'single');
  I2 = zeros(n, 'single');
  [r, c] = ndgrid(single(1:n(1)), single(1:n(2)));
  stretch = @(x, d) 1 + (x - 1) * ((m(d) - 1) / (n(d) - 1));
  for s = 1:n(3)
    y = {r, c, repmat(single(s), n(1), n(2))};
    I1(:, :, s) = voxsample(mri, stretch(y{2}, 2), stretch(y{1}, 1), stretch(y{3}, 3));
    x = y;
    for it = 1:4
      x = {y{1} - D(x, 1), y{2} - D(x, 2), y{3} - D(x, 3)};
    end
    x = cellfun(@(p, d) min(max(p, 1), n(d)), x, {1, 2, 3}, 'UniformOutput', false);
    I2(:, :, s) = voxsample(mri, stretch(x{2}, 2), stretch(x{1}, 1), stretch(x{3}, 3));
  end
  clear x y r c

  if ~warmed
    flow3d(I1, I2, 'threads', threads);        % parses flow3d.m and loads the modules
    warmed = true;
  end
  repeat = 3;
  if N >= 4e6
    repeat = 1;
  end
  t = zeros(1, repeat);
  peak = NaN;
  for j = 1:repeat
    if havestatus
      resetpeak();
    end
    t0 = tic;
    [u, v, w] = flow3d(I1, I2, 'threads', threads);
    t(j) = toc(t0);
    if havestatus
      peak = max(peak, statuskb(procstatus, 'VmHWM'));
    end
  end
  seconds = median(t);

  % End-point error over the interior, one slice at a time.
  lo = floor(n / 10) + 1;
  hi = n - floor(n / 10);
  [r, c] = ndgrid(single(lo(1):hi(1)), single(lo(2):hi(2)));
  total = 0;
  for s = lo(3):hi(3)
    x = {r, c, repmat(single(s), size(r))};
    e = sqrt((u(lo(1):hi(1), lo(2):hi(2), s) - D(x, 1)).^2 ...
             + (v(lo(1):hi(1), lo(2):hi(2), s) - D(x, 2)).^2 ...
             + (w(lo(1):hi(1), lo(2):hi(2), s) - D(x, 3)).^2);
    total = total + sum(double(e(:)));
  end
  epe = total / prod(hi - lo + 1);
  clear u v w r c x e

  share = NaN(1, 2);
  if profiled
    profile('clear');
    profile('on');
    t0 = tic;
    [u, v, w, info] = flow3d(I1, I2, 'threads', threads); %#ok<ASGLU>
    whole = toc(t0);
    profile('off');
    t = profiletimes(profile('info'), members);
    solver = sum([info.levels.solver]);
    share = 100 * [solver, t(1) - solver] / (whole - t(2));
    profile('clear');
    clear u v w
  end

  rows(end+1) = struct('size', n, 'seconds', seconds, 'nsPerVoxel', seconds / N * 1e9, ...
                       'peakMB', peak / 1024, 'bytesPerVoxel', (peak - start) * 1024 / N, ...
                       'threads', shown, 'epe', epe, 'share', [share, 100 - sum(share)]); %#ok<AGROW>
  if havestatus
    mem = sprintf('%.0f | %.0f', peak / 1024, (peak - start) * 1024 / N);
  else
    mem = 'n/a | n/a';
  end
  if profiled
    parts = sprintf('%.2f s | %.2f s | %.2f s', [share, 100 - sum(share)] * seconds / 100);
  else
    parts = '- | - | -';
  end
  fprintf('| %dx%dx%d | %.2f M | %d | %.2f | %.0f | %s | %.3f | %s |\n', n, N / 1e6, ...
          shown, seconds, seconds / N * 1e9, mem, epe, parts);
  clear I1 I2
end
if nargout == 0
  clear rows
end
end

% ---------------------------------------------------------------------------

function kb = statuskb(file, field)
% A field of /proc/self/status, in kB.
f = fopen(file, 'r');
text = fread(f, Inf, 'char=>char')';
fclose(f);
tok = regexp(text, [field, ':\s*(\d+)'], 'tokens', 'once');
kb = NaN;
if ~isempty(tok)
  kb = str2double(tok{1});
end
end

function resetpeak()
% Linux resets the peak resident memory (VmHWM) to the current one when 5 is
% written to clear_refs.
f = fopen('/proc/self/clear_refs', 'w');
if f >= 0
  fprintf(f, '5');
  fclose(f);
end
end

function t = profiletimes(info, members)
% Seconds spent in each group of functions, their callees included except
% those of another group (the integration is called from linearise). Octave's
% profile gives a tree of calls with inclusive times (Hierarchical), MATLAB's
% the inclusive time of each function and of its direct callees. Functions
% are named as the profiler does ('flowrelax', 'flow3d>warp'); 'f>g' is g
% where f calls it.
names = regexprep({info.FunctionTable.FunctionName}, '^flow3d>', '');
t = zeros(1, numel(members));
if isfield(info, 'Hierarchical')
  t = walk(info.Hierarchical, '', names, members, t);
else
  for k = 1:numel(names)
    f = info.FunctionTable(k);
    g = groupof(names{k}, '', members);
    inner = 0;
    for c = 1:numel(f.Children)
      h = groupof(names{f.Children(c).Index}, names{k}, members);
      if h > 0
        inner = inner + f.Children(c).TotalTime;
        if h ~= groupof(names{f.Children(c).Index}, '', members)
          t(h) = t(h) + f.Children(c).TotalTime;
        end
      end
    end
    if g > 0
      t(g) = t(g) + f.TotalTime - inner;
    end
  end
end
end

function g = groupof(name, parent, members)
% The group of a function called from parent (0: none).
g = 0;
for k = 1:numel(members)
  if any(strcmp([parent, '>', name], members{k})) || any(strcmp(name, members{k}))
    g = k;
    return;
  end
end
end

function [t, claimed] = walk(nodes, parent, names, members, t)
% Adds each grouped node's time less that of the grouped nodes below it;
% claimed is the time of the topmost grouped nodes among nodes and below.
claimed = 0;
for k = 1:numel(nodes)
  name = names{nodes(k).Index};
  [t, inner] = walk(nodes(k).Children, name, names, members, t);
  g = groupof(name, parent, members);
  if g > 0
    t(g) = t(g) + nodes(k).TotalTime - inner;
    claimed = claimed + nodes(k).TotalTime;
  else
    claimed = claimed + inner;
  end
end
end
