function result = demo_head(varargin)
% DEMO_HEAD  Two sessions of a whole head: flow3d's field, the atlas it carries, the volume change it measures.
%
%   demo_head
%   demo_head(Name, Value, ...)
%   RESULT = demo_head(...)
%
%   Makes a second session of a whole-head T1, ch2.nii.gz from Debian's
%   mricron-data (181x217x181 voxels of 1 mm, see MRICRONDATA), the way a
%   rescan differs from the first scan: the head turned by a few degrees and
%   moved by a few millimetres, a smooth deformation, a known loss of volume
%   in a few named regions of the 116-region atlas aal.nii.gz (by default
%   10% of the left hippocampus and 6% of the right), a smooth intensity
%   gain (a coil's sensitivity) and noise. It registers the two sessions
%   with FLOW3D at full resolution, as a user would (its defaults, a
%   progress line per level, and the header's voxel size where it is not
%   1 mm), and prints:
%
%   - flow3d's time and the threads its voxel work and its solver used (its
%     'threads' option, by default one per processor the process may use);
%   - the end-point error against the known field, in mm, over the head
%     (the voxels of the fixed scan brighter than a tenth of its range whose
%     known target stays inside the moving scan): mean, 95th percentile and
%     the share above 2 mm;
%   - the atlas carried from the moving session onto the fixed one with
%     FLOWWARP(..., 'nearest'): the mean Dice overlap of the 116 regions
%     with the fixed session's atlas before and after, and the worst regions;
%   - the volume change of each named region, the mean Jacobian determinant
%     of the field over the region (as tensor-based morphometry measures
%     it, FLOWJACOBIAN) less 1, against the change put in (the same measure
%     of the known field), and the same over the untouched regions (those
%     where the known field changes the volume by less than 0.5%), where it
%     should be 0;
%   - folding: the share of voxels where the determinant is at or below 0;
%   - the file FLOWWRITE wrote the field to.
%
%   The figure, demo_head.png, shows three orthogonal slices (axial,
%   coronal, sagittal) through the named regions: the fixed session, the
%   moving one, the moving one warped back, the carried atlas's region
%   outlines over the fixed session, the field's length in mm and the
%   Jacobian determinant (the named regions outlined in black), the last
%   two with their colour bars.
%
%   When mricron-data is not installed (and no 'folder' is given), the demo
%   says so in one line and returns.
%
%   Options (Name, Value):
%     'folder'   mricron-data's templates folder; '' (default) finds it
%     'figures'  folder for demo_head.png; default: figures/ beside this
%                file; '' draws nothing
%     'field'    file for the field (.nii or .nii.gz); default
%                demo_head_field.nii in tempdir() (85 MB; .nii.gz
%                takes 4 s more to compress); '' writes none
%     'flow'     cell array of further Name, Value options for flow3d
%                (default {})
%     'regions'  the named regions and the volume each loses, as a cell
%                array of names and fractions (default
%                {'Hippocampus_L', 0.10, 'Hippocampus_R', 0.06})
%
%   RESULT is a struct: skipped (true when the data are missing; then
%   nothing else), seconds and threads (flow3d's), error (mean, p95,
%   above2: the end-point error in mm and the share above 2 mm), dice (before and after: the mean over the regions; regions: a
%   table of 116 x 2, before and after), names (the 116 region names),
%   volume (named: the named regions' numbers; putIn and measured: every
%   region's change, fractions; untouched: the untouched regions' numbers),
%   folding, jacobian (the determinant's range), field and figure (the
%   files written, or ''), total (the demo's seconds).
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     demo_head
%
%   See also REGISTERSESSIONS, FLOW3D, FLOWWARP, FLOWJACOBIAN, FLOWWRITE,
%   MRICRONDATA, DEMO_MRI.

p = inputParser();
p.FunctionName = 'demo_head';
p.addParameter('folder', '', @ischar);
p.addParameter('figures', fullfile(fileparts(mfilename('fullpath')), 'figures'), @ischar);
p.addParameter('field', fullfile(tempdir(), 'demo_head_field.nii'), @ischar);
p.addParameter('flow', {}, @iscell);
p.addParameter('regions', {'Hippocampus_L', 0.10, 'Hippocampus_R', 0.06}, ...
               @(x) iscell(x) && mod(numel(x), 2) == 0);
p.parse(varargin{:});
opt = p.Results;

result = struct('skipped', true);
begun = tic;
H = headdata('demo_head', opt.folder);
if isempty(H)
  return
end
I1 = H.T1;  hdr = H.hdr;  L1 = H.labels;  names = H.names;
H = [];
count = numel(names);
n = size(I1);
vs = sqrt(sum(hdr.affine(1:3, 1:3).^2, 1));         % mm per voxel along rows, columns, slices
[named, loss] = regionlist(opt.regions, names);

% The known motion, from the fixed session to the moving one (HEADMOTION):
% a smooth deformation and the volume loss in the head's own frame, then
% the head turned about its centre and moved.
angles = [3, -2, 1.5];                              % degrees about the rows', columns', slices' axes
shift = [2, -3, 1.5];                               % mm
M = headmotion(I1, vs, angles, shift, L1, named, loss);
head = M.head;
amplitude = M.amplitude;

% The moving session: I2(y) = gain(y) I1(T^-1(y)) + noise.
x1 = M.back{1};  x2 = M.back{2};  x3 = M.back{3};
M.back = [];
gain = smoothgain(n);
state = rng();
rng(30);
sigma = 0.02 * median(double(I1(L1 > 0)));
I2 = gain .* voxsample(I1, x2, x1, x3) + sigma * randn(n, 'single');
rng(state);
% The moving session's atlas: the fixed one's, moved with the head (as a
% segmentation of the rescan would give it).
[g1, g2, g3] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
L2 = flowwarp(L1, x1 - g1, x2 - g2, x3 - g3, 'nearest');
x1 = [];  x2 = [];  x3 = [];  g1 = [];  g2 = [];  g3 = [];

fprintf(['ch2.nii.gz (mricron-data), %dx%dx%d voxels of %gx%gx%g mm, and a second session made ' ...
         'from it:\n'], n, vs);
fprintf(['  the head turned by %g, %g, %g degrees and moved by %g, %g, %g mm (about and along ' ...
         'the 3 axes),\n  a smooth deformation of up to %.1f mm,'], angles, shift, amplitude);
fprintf(' a smooth intensity gain from %.2f to %.2f, noise of %.1f (2%% of the brain''s median),\n', ...
        min(gain(:)), max(gain(:)), sigma);
gain = [];
losses = arrayfun(@(k) sprintf('%s %.0f%%', names{named(k)}, 100 * loss(k)), 1:numel(named), ...
                  'UniformOutput', false);
fprintf('  and a volume loss of %s\n', strjoin(losses, ', '));

% The registration, with what a user passes: the voxel size when it is not
% 1 mm, and a line per level to follow it.
flow = [{'display', 'level'}, opt.flow];
if any(abs(vs - 1) > 1e-6)
  flow = [flow, {'spacing', vs}];
end
fprintf('flow3d, a line per level as each ends:\n');
started = tic;
[u, v, w] = flow3d(I1, I2, flow{:});
result.seconds = toc(started);
result.threads = threadsof(flow);
result.skipped = false;
fprintf('  flow3d: %.1f s, its voxel work and its solver on %d thread(s)\n', ...
        result.seconds, result.threads);

% The end-point error over the head, in mm.
[result.error, moved] = endpointerror(u, v, w, M.field, head & M.inside, vs);
fprintf(['  end-point error in the head: mean %.2f mm, 95th percentile %.2f mm, %.1f%% above 2 mm ' ...
         '(the known motion there: mean %.1f mm, up to %.1f mm)\n'], result.error.mean, ...
        result.error.p95, 100 * result.error.above2, moved.mean, moved.max);

% The atlas carried back.
L2back = flowwarp(L2, u, v, w, 'nearest');
[~, ~, before] = regionstats(L1, [], count, L2);
[~, ~, after] = regionstats(L1, [], count, L2back);
result.dice = struct('before', mean(before), 'after', mean(after), 'regions', [before, after]);
result.names = names;
[~, order] = sort(after);
worst = arrayfun(@(k) sprintf('%s %.2f (%.2f before)', names{k}, after(k), before(k)), ...
                 order(1:3), 'UniformOutput', false);
fprintf(['  atlas carried from the moving session (flowwarp, ''nearest''): mean Dice of the %d ' ...
         'regions %.3f before, %.3f after;\n    worst after: %s\n'], count, result.dice.before, ...
        result.dice.after, strjoin(worst, ', '));

% The volume change of every region, from the estimated and the known field.
J = flowjacobian(u, v, w);
putin = regionstats(L1, flowjacobian(M.field{:}), count) - 1;
M = [];
measured = regionstats(L1, J, count) - 1;
untouched = find(abs(putin) < 0.005);
untouched = untouched(:)';
untouched = setdiff(untouched, named);
result.volume = struct('named', named, 'putIn', putin, 'measured', measured, 'untouched', untouched);
fprintf('  volume change, the mean Jacobian determinant over the region less 1 (flowjacobian):\n');
for k = named
  fprintf('    %-14s put in %+5.1f%%, measured %+5.1f%%\n', names{k}, 100 * putin(k), 100 * measured(k));
end
[largest, at] = max(abs(measured(untouched)));
fprintf(['    %d untouched regions (put in: under 0.5%%): measured %+.2f%% on average, |change| %.2f%% ' ...
         'on average, largest %+.1f%% (%s)\n'], numel(untouched), 100 * mean(measured(untouched)), ...
        100 * mean(abs(measured(untouched))), 100 * measured(untouched(at)), names{untouched(at)});
result.folding = mean(J(:) <= 0);
result.jacobian = [min(J(:)), max(J(:))];
fprintf('  folding: %.3f%% of voxels (Jacobian determinant from %.2f to %.2f)\n', ...
        100 * result.folding, result.jacobian);

result.field = '';
if ~isempty(opt.field)
  result.field = opt.field;
  flowwrite(opt.field, u, v, w, hdr);
  fprintf('  field: %s (flowwrite: displacement in LPS mm on the scan''s grid)\n', opt.field);
end
result.figure = demofigure(opt.figures, 'demo_head.png', I1, I2, u, v, w, 'labels', L2back, ...
                           'jacobian', J, 'spacing', vs, 'at', regioncentre(L1, named), 'marked', named, ...
                           'columns', {'fixed', 'moving', 'warped', 'labels', 'length', 'jacobian'}, ...
                           'titles', {'fixed session', 'moving session', 'moving, warped back', ...
                                      'atlas carried back', 'field length, mm', 'Jacobian determinant'});
result.total = toc(begun);
fprintf('demo_head: %.0f s in all (the second session made, registered, measured, drawn)\n', result.total);
if nargout == 0
  clear result              % typed at the prompt, the printed lines are the answer
end
end

function [named, loss] = regionlist(regions, names)
% The atlas numbers of the named regions and the volume each loses.
named = zeros(1, numel(regions) / 2);
loss = zeros(1, numel(regions) / 2);
for k = 1:numel(named)
  hit = find(strcmp(names, regions{2 * k - 1}));
  f = regions{2 * k};
  if isempty(hit) || ~(isnumeric(f) && isscalar(f) && f >= 0 && f < 0.5)
    error('demo_head:regions', ['demo_head: ''regions'' takes atlas names and fractions ' ...
          'in [0, 0.5), e.g. {''Hippocampus_L'', 0.1}']);
  end
  named(k) = hit;
  loss(k) = f;
end
end

function gain = smoothgain(n)
% A coil's sensitivity: a smooth gain of about 0.85 to 1.15 across the head.
q = @(k) reshape(single((0:n(k) - 1) / (n(k) - 1)), [ones(1, k - 1), n(k), 1]);
gain = (1 + 0.08 * sin(pi * q(1) - 0.3)) .* (1 + 0.07 * cos(pi * q(2) + 0.2)) ...
       .* (1 - 0.06 * sin(0.8 * pi * q(3) + 0.5));
gain = gain / mean(gain(:)) + zeros(n, 'single');
end
