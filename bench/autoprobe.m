function R = autoprobe(folder, names, varargin)
% AUTOPROBE  The measure of 'auto''s trial fields on the probe level, finer levels and full size.
%
%   R = autoprobe(folder, names)
%   R = autoprobe(folder, names, Name, Value, ...)
%
%   For each pair written by bench/alignpairs.py into folder (the format of
%   ALIGNPAIR), runs flow3d's intensity 'auto' on one thread with the pair's
%   voxel size ('spacing') through a copy of the toolbox whose trial
%   (private/trialterms.m) also hands its three fields ('same', 'local',
%   'structure', each with its global motion) to AUTOPROBE_MEASURE. That
%   measures each field by the normalised gradient fields (FLOWLEVEL
%   'align') on the probe level, on every finer level the field is carried
%   to (CARRY), the finest being the full-size volumes, each with the edge
%   scales 'edges' (C.alignedge is 1). The same voxels and volumes for every
%   term on a level (the level's mask where the plan has one). Prints a line
%   a pair: the measures per level and edge, and the term each would take
%   by the trial's rule (in the order same, local, structure, a later one
%   only where better by more than C.trialmargin); with 'forced', also the
%   true error of each term run forced and the measure of its returned
%   field at full size (info.align(1), edge C.alignedge).
%
%   Options (Name, Value)
%     'edges'   the edge scales to measure with (default [0.5 1 2])
%     'smooth'  a Gaussian (voxels of each level) that both volumes of each
%               level are smoothed by before the measure (default 0, none;
%               the lines then name the edge scales 'e1.0s1.0')
%     'extra'   more Name, Value pairs for flow3d (default {})
%     'label'   the name printed for the pair (default its name)
%     'forced'  also run each term forced and give its true error (false)
%     'out'     a text file the lines are appended to ('' for none)
%
%   Example (from the repository, after building gcc-O2)
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs head-gain20
%     addpath build/gcc-O2/octave bench
%     R = autoprobe('/tmp/pairs', {'head-gain20'});
%
%   See also AUTOCHOICE, ALIGNPAIR, FLOW3D.

p = inputParser;
p.addParameter('edges', [0.5 1 2]);
p.addParameter('smooth', 0);
p.addParameter('extra', {});
p.addParameter('label', '');
p.addParameter('forced', false);
p.addParameter('out', '');
p.parse(varargin{:});
o = p.Results;
if ischar(names)
  names = {names};
end
here = fileparts(mfilename('fullpath'));
tb = patchedtoolbox(fullfile(here, '..', 'toolbox'));
old = path();
cleanup = onCleanup(@() restore(old, tb));
addpath(tb);
R = struct([]);
for q = 1:numel(names)
  R = [R, onepair(folder, names{q}, o)]; %#ok<AGROW>
end
end

function restore(old, tb)
% The path as it was; the copy of the toolbox removed.
path(old);
if exist('OCTAVE_VERSION', 'builtin')
  confirm_recursive_rmdir(false, 'local');
end
rmdir(tb, 's');
end

function tb = patchedtoolbox(src)
% A copy of the toolbox whose trial keeps its fields for AUTOPROBE_MEASURE.
tb = tempname();
mkdir(tb);
copyfile(fullfile(src, '*.m'), tb);
% The modules' help files would hide the modules built beside them.
files = dir(fullfile(tb, '*.m'));
for j = 1:numel(files)
  [~, name] = fileparts(files(j).name);
  if exist(name, 'file') == 3
    delete(fullfile(tb, files(j).name));
  end
end
mkdir(fullfile(tb, 'private'));
copyfile(fullfile(src, 'private', '*'), fullfile(tb, 'private'));
copyfile(fullfile(fileparts(mfilename('fullpath')), 'autoprobe_measure.m'), fullfile(tb, 'private'));
file = fullfile(tb, 'private', 'trialterms.m');
text = fileread(file);
hook = sprintf(['global AUTOPROBE\n' ...
                'AUTOPROBE = autoprobe_measure(P, plans, states, probe, tovoxels, c, AUTOPROBE.edges, AUTOPROBE.smooth);\n' ...
                'S = states{choice};\n']);
at = strfind(text, sprintf('S = states{choice};\n'));
assert(numel(at) == 1, 'autoprobe: trialterms.m has changed');
text = [text(1:at-1), hook, text(at+numel(sprintf('S = states{choice};\n')):end)];
f = fopen(file, 'w');
fwrite(f, text);
fclose(f);
end

function r = onepair(folder, name, o)
global AUTOPROBE
[I1, I2, truth, mask, h, ~, scale] = alignpair(folder, name);
label = o.label;
if isempty(label)
  label = name;
end
warning('off', 'flow3d:fit');
warning('off', 'flow3d:diverged');
AUTOPROBE = struct('edges', o.edges, 'smooth', o.smooth);
common = [{'spacing', h, 'threads', 1}, o.extra];
[u, v, w, info] = flow3d(I1, I2, 'intensity', 'auto', common{:});
M = AUTOPROBE;
epe = @(u, v, w) mean(pairerror(cat(4, u, v, w), truth, mask, scale));
auto = epe(u, v, w);
forced = NaN(1, 3);
final = NaN(1, 3);
if o.forced
  terms = {'same', 'local', 'structure'};
  for t = 1:3
    [u, v, w, finfo] = flow3d(I1, I2, 'intensity', terms{t}, common{:});
    forced(t) = epe(u, v, w);
    final(t) = finfo.align(1);
  end
end
terms = 'slt';
line = sprintf(['%-24s auto %s %.4f | forced %.4f %.4f %.4f | final %.4f %.4f %.4f | ' ...
                'probe %d of %d'], label, info.intensity, auto, forced, final, M.probe, M.nlev);
for q = 1:size(M.align, 1)
  for e = 1:size(M.align, 2)
    m = squeeze(M.align(q, e, :))';
    edge = sprintf('e%.1f', M.edges(e));
    if o.smooth > 0
      edge = sprintf('%ss%.1f', edge, o.smooth);
    end
    line = [line, sprintf(' | L%d %s %.4f %.4f %.4f %s', M.levels(q), edge, m, ...
                          terms(taken(m, M.margin)))]; %#ok<AGROW>
  end
end
reportline(line, o.out);
r = struct('name', label, 'auto', auto, 'chosen', info.intensity, 'forced', forced, 'final', final, ...
           'levels', M.levels, 'edges', M.edges, 'align', M.align, 'seconds', M.seconds);
end

function k = taken(m, margin)
% The trial's rule: in order of cost, a later term only where better by the margin.
m(isnan(m)) = -Inf;
k = 1;
for j = 2:numel(m)
  if m(j) > m(k) + margin * abs(m(k))
    k = j;
  end
end
end
