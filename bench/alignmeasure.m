function R = alignmeasure(folder, names, varargin)
% ALIGNMEASURE  Candidate measures of alignment against the true error of flow3d's fields.
%
%   R = alignmeasure(folder, names)
%   R = alignmeasure(folder, names, Name, Value, ...)
%
%   For each pair written by bench/alignpairs.py into folder, runs flow3d
%   with each data term forced ('same', 'local', 'structure') and with
%   'auto', on one thread and with the pair's voxel size, and scores every
%   field (and no motion, and the global motion alone where a run kept one)
%   two ways: the true end-point error against the known field (mean over
%   the pair's scoring voxels, in mm where the pair says so, else in voxels)
%   and each candidate measure of how well the field aligns the pair, taken
%   on the moving volume warped by the field (trilinear, the points clamped
%   to the volume, so that every field is measured on the same voxels):
%
%     nmi      normalised mutual information (H(A) + H(B)) / H(A, B) over
%              every voxel, 32 bins over each volume's range   (higher better)
%     cr       the correlation ratio of the warped I2 on I1, 32 bins of
%              equal count of I1                              (higher better)
%     lcr      local correlation ratio: in blocks of 8^3 voxels, the
%              variance of the warped I2 that its mean over 8 bins of I1's
%              range in the block explains, summed over the blocks (higher)
%     lcc      the same with a linear fit of I1 in each block in place of
%              the bins (a local squared correlation)        (higher better)
%     ngf      normalised gradient fields: the mean of (g1.g2)^2 /
%              ((|g1|^2+e1^2)(|g2|^2+e2^2)), e the mean gradient length
%                                                             (higher better)
%     ngfh     ngf with the gradients in units of the smallest voxel and
%              e the mean gradient length of I1 and of the unwarped I2 (the
%              same for every field)                          (higher better)
%     ngf1, lcr1  ngf and lcr of both volumes smoothed by a Gaussian of one
%              voxel after the warp (trilinear interpolation smooths the
%              warped volume by up to half a voxel at fractional points,
%              which on a noisy pair scores a field of a quarter voxel off
%              above no motion by ngf)
%     mind     the mean absolute difference of the structural descriptors
%              (FLOWLEVEL 'describe', as flow3d's 'structure' makes them) of
%              I1 and of the warped I2                        (lower better)
%
%   Options (Name, Value)
%     'terms'    the intensity values run, default {'same','local','structure','auto'}
%     'measures' the measures taken, default all of the above
%     'probe'    also run each term from the coarsest level to the level
%                'probe' from the finest (3: a quarter of the full size at
%                the default scale) and measure its field at full size; 0
%                (default) for none. Needs a flow3d that stops its levels
%                where the environment variable STOPAT says (a local copy:
%                flow3d has no such option)
%     'out'      a text file the tables are appended to ('' for none)
%
%   Output
%     R   struct array, one per pair: name, rows (field names), epe, meas
%         (rows by measures), mtime (seconds of each measure, mean over
%         rows), ftime (seconds of each flow3d run), chosen (info.intensity
%         of 'auto'), warn (the warnings each run raised), and with 'probe',
%         pmeas, ptime.
%
%   Example (from the repository, after building gcc-O2)
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth
%     addpath build/gcc-O2/octave bench
%     R = alignmeasure('/tmp/pairs', {'smooth'});
%
%   See also FLOW3D, FLOWLEVEL.

p = inputParser;
p.addParameter('terms', {'same', 'local', 'structure', 'auto'});
p.addParameter('measures', {'nmi', 'cr', 'lcr', 'lcc', 'ngf', 'mind', 'ngf1', 'lcr1', 'ngfh'});
p.addParameter('probe', 0);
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
rows = {'none'};
fields = {zeros([n 3], 'single')};
ftime = 0;
warn = {''};
chosen = '';
affines = {};
% A first call, not timed, loads the modules.
flow3d(I1(1:8, 1:8, 1:min(8, n(3))), I2(1:8, 1:8, 1:min(8, n(3))), 'threads', 1);
for t = 1:numel(o.terms)
  lastwarn('');
  tic;
  [u, v, w, info] = flow3d(I1, I2, 'intensity', o.terms{t}, 'spacing', h, 'threads', 1);
  sec = toc;
  [msg, id] = lastwarn();
  rows{end+1} = o.terms{t}; %#ok<AGROW>
  fields{end+1} = cat(4, u, v, w); %#ok<AGROW>
  ftime(end+1) = sec; %#ok<AGROW>
  warn{end+1} = id; %#ok<AGROW>
  if strcmp(o.terms{t}, 'auto')
    chosen = info.intensity;
  end
  if ~isequal(info.affine, eye(4)) && ~any(cellfun(@(a) isequal(a, info.affine), affines))
    affines{end+1} = info.affine; %#ok<AGROW>
  end
end
for a = 1:numel(affines)
  rows{end+1} = sprintf('global%d', a); %#ok<AGROW>
  fields{end+1} = affinefield(affines{a}, n); %#ok<AGROW>
  ftime(end+1) = NaN; %#ok<AGROW>
  warn{end+1} = ''; %#ok<AGROW>
end
nm = numel(o.measures);
epe = zeros(numel(rows), 1);
meas = zeros(numel(rows), nm);
mtime = zeros(numel(rows), nm);
ctx = measurecontext(I1, I2, h);
for k = 1:numel(rows)
  F = fields{k};
  epe(k) = mean(pairerror(F, truth, mask, scale));
  W = warped(I2, F);
  for j = 1:nm
    tm = tic;
    meas(k, j) = measure(o.measures{j}, I1, W, ctx);
    mtime(k, j) = toc(tm);
  end
end
r = struct('name', name, 'rows', {rows}, 'epe', epe, 'meas', meas, 'mtime', mean(mtime, 1), ...
           'ftime', ftime, 'chosen', chosen, 'warn', {warn}, 'measures', {o.measures}, ...
           'pmeas', [], 'ptime', [], 'prows', {{}});
if o.probe > 0
  [r.pmeas, r.ptime, r.prows] = probe(I1, I2, h, o);
end
report(r, o);
end

function [pmeas, ptime, prows] = probe(I1, I2, h, o)
% Each term run from the coarsest level to the level o.probe from the
% finest and no further, its field carried to full size and measured there
% (the measure of each field as the probe would take it). flow3d has no
% option for that: a copy of it that stops its levels where the
% environment's STOPAT says (see the bench's notes) must come first on
% the path; with the shipped flow3d the runs are whole ones.
terms = setdiff(o.terms, {'auto'}, 'stable');
prows = [{'none'}, terms];
pmeas = zeros(numel(prows), numel(o.measures));
ptime = zeros(1, numel(prows));
ctx = measurecontext(I1, I2, h);
n = size(I1);
n(end+1:3) = 1;
for t = 1:numel(prows)
  if t == 1
    F = zeros([n 3], 'single');
  else
    setenv('STOPAT', sprintf('%d', o.probe));
    tic;
    [u, v, w] = flow3d(I1, I2, 'intensity', prows{t}, 'spacing', h, 'threads', 1);
    ptime(t) = toc;
    setenv('STOPAT', '');
    F = cat(4, u, v, w);
  end
  W = warped(I2, F);
  for j = 1:numel(o.measures)
    pmeas(t, j) = measure(o.measures{j}, I1, W, ctx);
  end
end
end

function ctx = measurecontext(I1, I2, h)
% What every field's measure shares: the bins of I1 and I2, the gradients'
% scales for ngfh (the mean gradient length of I1 and of the unwarped I2, in
% units of the voxel size h).
ctx.lo = [min(I1(:)), min(I2(:))];
ctx.hi = [max(I1(:)), max(I2(:))];
ctx.desc1 = [];
ctx.floor2 = [];
[~, order] = sort(I1(:));
N = numel(I1);
ctx.crbin = zeros(N, 1);
ctx.crbin(order) = floor((0:N-1)' * 32 / N) + 1;
ctx.h = h;
[~, ctx.e1] = gradients(I1, h);
[~, ctx.e2] = gradients(I2, h);
end

function W = warped(I2, F)
% I2 at x + F(x), the points clamped to the volume (trilinear).
n = size(I2);
n(end+1:3) = 1;
[r, c, s] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
r = min(max(r + F(:, :, :, 1), 1), n(1));
c = min(max(c + F(:, :, :, 2), 1), n(2));
s = min(max(s + F(:, :, :, 3), 1), n(3));
W = voxsample(single(I2), c, r, s);
end

function v = measure(name, I1, W, ctx)
switch name
  case 'nmi'
    v = nmi(I1, W, ctx, 32);
  case 'cr'
    y = double(W(:));
    mu = accumarray(ctx.crbin, y) ./ accumarray(ctx.crbin, 1);
    v = 1 - sum((y - mu(ctx.crbin)) .^ 2) / sum((y - mean(y)) .^ 2);
  case 'lcr'
    v = localfit(I1, W, 8, 8);
  case 'lcc'
    v = localfit(I1, W, 8, 0);
  case 'ngf'
    v = ngf(I1, W);
  case 'ngfh'
    v = ngffixed(I1, W, ctx);
  case 'ngf1'
    v = ngf(smoothed(I1), smoothed(W));
  case 'lcr1'
    v = localfit(smoothed(I1), smoothed(W), 8, 8);
  case 'mind'
    v = descriptordistance(I1, W);
  otherwise
    error('alignmeasure:measure', 'alignmeasure: no measure %s.', name);
end
end

function v = nmi(A, B, ctx, bins)
a = binof(A(:), ctx.lo(1), ctx.hi(1), bins);
b = binof(B(:), ctx.lo(2), ctx.hi(2), bins);
J = accumarray([a b], 1, [bins bins]) / numel(a);
pa = sum(J, 2);
pb = sum(J, 1);
v = (entropyof(pa) + entropyof(pb)) / entropyof(J(:));
end

function b = binof(x, lo, hi, bins)
b = floor((double(x) - double(lo)) / max(double(hi - lo), realmin) * bins) + 1;
b = min(max(b, 1), bins);
end

function H = entropyof(p)
p = p(p > 0);
H = -sum(p .* log(p));
end

function v = localfit(I1, W, block, bins)
% 1 - (the variance of W left by a fit of I1 in each block) / (W's variance
% in the blocks): by the mean over bins of I1's range in the block (bins >
% 0), or by a line (bins 0). Blocks of one voxel's values count nothing.
n = size(I1);
n(end+1:3) = 1;
[r, c, s] = ndgrid(0:n(1)-1, 0:n(2)-1, 0:n(3)-1);
nb = ceil(n / block);
id = floor(r(:) / block) + nb(1) * (floor(c(:) / block) + nb(2) * floor(s(:) / block)) + 1;
x = double(I1(:));
y = double(W(:));
P = prod(nb);
cnt = accumarray(id, 1, [P 1]);
sy = accumarray(id, y, [P 1]);
syy = accumarray(id, y .^ 2, [P 1]);
total = syy - sy .^ 2 ./ max(cnt, 1);
if bins > 0
  lo = accumarray(id, x, [P 1], @min);
  hi = accumarray(id, x, [P 1], @max);
  span = hi(id) - lo(id);
  b = floor((x - lo(id)) ./ max(span, realmin) * bins);
  b = min(max(b, 0), bins - 1);
  key = (id - 1) * bins + b + 1;
  kc = accumarray(key, 1, [P * bins 1]);
  ks = accumarray(key, y, [P * bins 1]);
  kss = accumarray(key, y .^ 2, [P * bins 1]);
  within = sum(kss - ks .^ 2 ./ max(kc, 1));
  v = 1 - within / sum(total);
else
  sx = accumarray(id, x, [P 1]);
  sxx = accumarray(id, x .^ 2, [P 1]);
  sxy = accumarray(id, x .* y, [P 1]);
  vx = sxx - sx .^ 2 ./ max(cnt, 1);
  cxy = sxy - sx .* sy ./ max(cnt, 1);
  explained = cxy .^ 2 ./ max(vx, realmin);
  explained(vx <= 0) = 0;
  v = sum(explained) / sum(total);
end
end

function S = smoothed(V)
% V smoothed by a Gaussian of one voxel: the smoothing of trilinear
% interpolation at a field's fractional points is then a small part of the
% volume's, so a field is not preferred to no motion for blurring the noise.
S = flowlevel('smooth', single(V), 'sigma', 1, 'threads', 1);
end

function v = ngf(I1, W)
[g1, e1] = gradients(I1);
[g2, e2] = gradients(W);
d = sum(g1 .* g2, 4) .^ 2;
q = d ./ ((sum(g1 .^ 2, 4) + e1 ^ 2) .* (sum(g2 .^ 2, 4) + e2 ^ 2));
v = mean(q(:));
end

function v = ngffixed(I1, W, ctx)
% ngf with the gradients in units of the voxel size and the scales e of the
% unwarped volumes, the same for every field.
g1 = gradients(I1, ctx.h);
g2 = gradients(W, ctx.h);
d = sum(g1 .* g2, 4) .^ 2;
q = d ./ ((sum(g1 .^ 2, 4) + ctx.e1 ^ 2) .* (sum(g2 .^ 2, 4) + ctx.e2 ^ 2));
v = mean(q(:));
end

function [g, e] = gradients(V, h)
if nargin < 2
  h = [1 1 1];
end
V = double(V);
n = size(V);
n(end+1:3) = 1;
g = zeros([n 3]);
for d = 1:3
  if n(d) < 3
    continue;
  end
  hi = {':', ':', ':'};
  lo = hi;
  mid = hi;
  hi{d} = 3:n(d);
  lo{d} = 1:n(d)-2;
  mid{d} = 2:n(d)-1;
  G = zeros(n);
  G(mid{:}) = (V(hi{:}) - V(lo{:})) / (2 * h(d) / min(h));
  g(:, :, :, d) = G;
end
L = sqrt(sum(g .^ 2, 4));
e = mean(L(:));
end

function v = descriptordistance(I1, W)
% The structural descriptors of I1 and of W (each scaled to zero mean and
% unit deviation, the floor from its own fine-scale energy, as flow3d's
% 'structure' makes them), their mean absolute difference.
n = size(I1);
n(end+1:3) = 1;
D1 = describeof(I1, n);
D2 = describeof(W, n);
v = mean(abs(D1(:) - D2(:)));
end

function D = describeof(V, n)
[A, ~] = flowlevel('normalise', single(V), single(V), 'threads', 1);
fine = flowlevel('noise', A, 'floor', 1e30, 'threads', 1);
D = flowlevel('describe', A, 'sigma', 0.7, 'floor', fine(1) ^ 2, 'size', n, 'threads', 1);
end

function report(r, o)
lines = {sprintf('## %s  (auto took %s)', r.name, r.chosen)};
head = sprintf('%-10s %8s %7s %-16s', 'field', 'EPE', 'sec', 'warning');
for j = 1:numel(r.measures)
  head = [head, sprintf(' %9s', r.measures{j})]; %#ok<AGROW>
end
lines{end+1} = head;
for k = 1:numel(r.rows)
  s = sprintf('%-10s %8.4f %7.2f %-16s', r.rows{k}, r.epe(k), r.ftime(k), r.warn{k});
  s = [s, sprintf(' %9.5f', r.meas(k, :))]; %#ok<AGROW>
  lines{end+1} = s; %#ok<AGROW>
end
lines{end+1} = [sprintf('%-10s %8s %7s %-16s', 'measure s', '', '', ''), sprintf(' %9.3f', r.mtime)];
if ~isempty(r.pmeas)
  lines{end+1} = sprintf('  probe (levels down to %d from the finest, measured at full size):', o.probe);
  for k = 1:numel(r.prows)
    lines{end+1} = [sprintf('  %-8s %8s %7.2f %-16s', r.prows{k}, '', r.ptime(k), ''), ...
                    sprintf(' %9.5f', r.pmeas(k, :))]; %#ok<AGROW>
  end
end
reportline(sprintf('%s\n', lines{:}), o.out);
end
