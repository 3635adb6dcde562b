function result = demo_contrast(varargin)
% DEMO_CONTRAST  Two contrasts of one head: a T1 and a T2-like scan, registered by flow3d's defaults.
%
%   demo_contrast
%   demo_contrast(Name, Value, ...)
%   RESULT = demo_contrast(...)
%
%   Takes the whole-head T1 ch2.nii.gz from Debian's mricron-data (see
%   MRICRONDATA) as the fixed scan, reduced to voxels of 1.5 mm (smoothed
%   by a Gaussian against aliasing first), and makes the moving scan from
%   it: the same head in a T2-like contrast (SECONDCONTRAST: a map of the
%   T1's tissue intensities that makes CSF bright, white matter darker than
%   grey matter, fat and the scalp apart from both and the background dark),
%   moved as DEMO_HEAD moves its second session (the head turned by a few
%   degrees and moved by a few millimetres, and a smooth deformation), with
%   noise of 2% of its range. It registers the two with FLOW3D's defaults
%   and the header's voxel size, as a user would, and prints:
%
%   - the data term flow3d's intensity 'auto' took (info.intensity:
%     'structure' when it sees two contrasts), its time and threads;
%   - the end-point error against the known field, in mm, over the head
%     (as DEMO_HEAD takes it): mean, 95th percentile and the share above
%     2 mm, and the same for no motion; then over the brain alone (the
%     head's voxels in the atlas's regions);
%   - the mean Dice overlap of the 116 regions of the atlas aal.nii.gz
%     (reduced to the same grid) carried from the moving scan with
%     FLOWWARP(..., 'nearest'), before and after.
%
%   The figure, demo_contrast.png, shows three orthogonal slices through
%   the hippocampi: the fixed T1, the moving T2-like scan, the moving scan
%   warped back, the carried atlas's region outlines over the T1 and the
%   field's length in mm.
%
%   When mricron-data is not installed (and no 'folder' is given), the demo
%   says so in one line and returns.
%
%   Options (Name, Value):
%     'folder'   mricron-data's templates folder; '' (default) finds it
%     'figures'  folder for demo_contrast.png; default: figures/ beside
%                this file; '' draws nothing
%     'voxel'    the voxel size the scans are reduced to, mm, >= 1
%                (default 1.5; 1 keeps ch2's grid)
%     'flow'     cell array of further Name, Value options for flow3d
%                (default {})
%
%   RESULT is a struct: skipped (true when the data are missing; then
%   nothing else), intensity (info.intensity), seconds and threads
%   (flow3d's), error and none (mean, p95, above2: the end-point error in
%   mm and the share above 2 mm, of the estimate and of no motion), brain
%   (the estimate's, in the brain), dice
%   (before and after, the mean over the regions), figure (the file
%   written, or ''), total (the demo's seconds).
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     demo_contrast
%
%   See also DEMO_HEAD, FLOW3D, FLOWWARP, MRICRONDATA.

p = inputParser();
p.FunctionName = 'demo_contrast';
p.addParameter('folder', '', @ischar);
p.addParameter('figures', fullfile(fileparts(mfilename('fullpath')), 'figures'), @ischar);
p.addParameter('voxel', 1.5, @(x) isnumeric(x) && isscalar(x) && x >= 1 && x <= 8);
p.addParameter('flow', {}, @iscell);
p.parse(varargin{:});
opt = p.Results;

result = struct('skipped', true);
begun = tic;
H = headdata('demo_contrast', opt.folder);
if isempty(H)
  return
end
names = H.names;
count = numel(names);
[I1, L1, hdr] = reduced(H.T1, H.labels, H.hdr, opt.voxel);
H = [];
n = size(I1);
vs = sqrt(sum(hdr.affine(1:3, 1:3).^2, 1));         % mm per voxel along rows, columns, slices

% The moving scan: the T1 in the second contrast, moved with the head, and
% noise of 2% of its range, on a range of its own ([0, 1], where the T1's is
% 0 to 255: flow3d scales two contrasts each on its own); the atlas moved
% with it.
angles = [3, -2, 1.5];                              % degrees about the rows', columns', slices' axes
shift = [2, -3, 1.5];                               % mm
M = headmotion(I1, vs, angles, shift);
T2 = secondcontrast(I1);
state = rng();
rng(31);
I2 = voxsample(T2, M.back{2}, M.back{1}, M.back{3}) + 0.02 * randn(n, 'single');
rng(state);
T2 = [];
[g1, g2, g3] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
L2 = flowwarp(L1, M.back{1} - g1, M.back{2} - g2, M.back{3} - g3, 'nearest');
M.back = [];  g1 = [];  g2 = [];  g3 = [];

fprintf(['ch2.nii.gz (mricron-data) at %gx%gx%g mm, %dx%dx%d voxels, and the same head in a ' ...
         'T2-like contrast:\n'], vs, n);
fprintf(['  CSF bright, white matter darker than grey, noise of 2%% of its range; the head turned ' ...
         'by %g, %g, %g degrees,\n  moved by %g, %g, %g mm and deformed smoothly by up to %.1f mm\n'], ...
        angles, shift, M.amplitude);

% The registration with flow3d's defaults and the header's voxel size.
flow = [{'display', 'level', 'spacing', vs}, opt.flow];
fprintf('flow3d, a line per level as each ends:\n');
started = tic;
[u, v, w, info] = flow3d(I1, I2, flow{:});
result.seconds = toc(started);
result.threads = threadsof(flow);
result.intensity = info.intensity;
result.skipped = false;
fprintf('  flow3d: %.1f s on %d thread(s), intensity ''auto'' took ''%s''\n', result.seconds, ...
        result.threads, result.intensity);

[result.error, result.none] = endpointerror(u, v, w, M.field, M.head & M.inside, vs);
fprintf(['  end-point error in the head: mean %.2f mm, 95th percentile %.2f mm, %.1f%% above 2 mm ' ...
         '(no motion: %.2f mm, %.2f mm, %.1f%%)\n'], result.error.mean, result.error.p95, ...
        100 * result.error.above2, result.none.mean, result.none.p95, 100 * result.none.above2);
result.brain = endpointerror(u, v, w, M.field, M.head & M.inside & L1 > 0, vs);
fprintf(['  in the brain (the atlas''s regions): mean %.2f mm, 95th percentile %.2f mm, %.1f%% above ' ...
         '2 mm\n'], result.brain.mean, result.brain.p95, 100 * result.brain.above2);
M = [];

L2back = flowwarp(L2, u, v, w, 'nearest');
[~, ~, before] = regionstats(L1, [], count, L2);
[~, ~, after] = regionstats(L1, [], count, L2back);
result.dice = struct('before', mean(before(~isnan(before))), 'after', mean(after(~isnan(after))));
fprintf(['  atlas carried from the moving scan (flowwarp, ''nearest''): mean Dice of the %d ' ...
         'regions %.3f before, %.3f after\n'], count, result.dice.before, result.dice.after);

% The slices through the hippocampi; the moving scan on its own range.
result.figure = demofigure(opt.figures, 'demo_contrast.png', I1, I2, u, v, w, 'labels', L2back, ...
                           'spacing', vs, 'at', regioncentre(L1, find(strncmp(names, 'Hippocampus_', 12))), ...
                           'movingmax', robustmax(I2(1:7:end)), ...
                           'columns', {'fixed', 'moving', 'warped', 'labels', 'length'}, ...
                           'titles', {'fixed T1', 'moving, T2-like', 'moving, warped back', ...
                                      'atlas carried back', 'field length, mm'});
result.total = toc(begun);
fprintf('demo_contrast: %.0f s in all (the second scan made, registered, measured, drawn)\n', result.total);
if nargout == 0
  clear result              % typed at the prompt, the printed lines are the answer
end
end

function [I, L, hdr] = reduced(I, L, hdr, voxel)
% The scan I and its label map L on a grid of voxels of voxel mm over the
% same field of view: I smoothed by a Gaussian of 0.5 sqrt(voxel^2 - 1) of
% its voxels against aliasing and sampled trilinearly, L by the nearest
% voxel. The voxel k (0-based) of the new grid sits at (k + 0.5) voxel -
% 0.5 of the old, so both grids span the same extent.
if voxel == 1
  return
end
sigma = 0.5 * sqrt(voxel^2 - 1);
t = -ceil(4 * sigma):ceil(4 * sigma);
g = single(exp(-0.5 * (t / sigma).^2));
g = g / sum(g);
for d = 1:3
  I = convn(I, reshape(g, [ones(1, d - 1), numel(g), 1]), 'same');
end
ref.dim = max(1, round(size(I) / voxel));
ref.affine = hdr.affine * [voxel * eye(3), 0.5 * (voxel - 1) * ones(3, 1); 0 0 0 1];
I = flowresample(I, hdr, ref);
L = flowresample(L, hdr, ref, 'nearest');
hdr.affine = ref.affine;
end
