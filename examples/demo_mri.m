function result = demo_mri(varargin)
% DEMO_MRI  Motion in real MRI volumes with flow3d, printed and drawn to a PNG.
%
%   demo_mri
%   demo_mri(Name, Value, ...)
%   RESULT = demo_mri(...)
%
%   Two cases on MRI data from nibabel's test data (see NIBABELDATA):
%
%   1. anatomical.nii, a T1 volume of 33x41x25 voxels, moved by a known
%      smooth displacement of up to 1.5 voxels on every axis. flow3d recovers
%      it; the demo prints the mean and median end-point error in the
%      interior (3 voxels in from every face) and the time. The mean error
%      stays below 0.25 voxels.
%   2. The two frames of example4d.nii.gz, a functional run of 128x96x24
%      voxels: real motion, with no ground truth. The demo prints the mean
%      absolute intensity difference in the head before and after warping
%      frame 2 onto frame 1, the mean and largest displacement there, and the
%      time.
%
%   In both cases a label map of the moving volume is carried onto the fixed
%   volume with flowwarp(..., 'nearest'): in case 1 a mask of the bright
%   tissue, moved with the volume by the known displacement; in case 2 the
%   head (a plain threshold of each frame). The demo prints its overlap
%   (Dice) with the fixed volume's map before and after, and how much of the field
%   folds (info.folding of FLOW3D: the Jacobian determinant at most 0) with
%   the determinant's range. Case 1's field is written as a NIfTI
%   displacement field with FLOWWRITE, on the scan's own geometry, for
%   ITK-based tools (plastimatch warp --xf FILE, ANTs, ITK).
%
%   The figure has one row per case: a middle slice of the fixed volume, of
%   the moving volume and of the moving volume warped back; the difference
%   from the fixed volume before and after; the moving mask and the carried
%   mask over the fixed volume (green: in both masks, blue: only in the
%   fixed volume's, red: only in the other); the estimated field in the
%   slice's plane (hue: direction, saturation: length; white: no motion);
%   and the true field (case 1) or the colour key (case 2).
%
%   Options (Name, Value):
%     'folder'     nibabel's test data folder; '' (default) finds it
%     'figures'    folder for demo_mri.png; default: figures/ beside this
%                  file; '' draws nothing
%     'flow'       cell array of Name, Value options for flow3d (default {})
%     'amplitude'  the largest displacement of case 1, in voxels (default 1.5)
%     'field'      file for case 1's field (.nii or .nii.gz); default
%                  demo_mri_field.nii.gz in tempdir(); '' writes none
%
%   RESULT is a struct: synthetic (meanError, medianError, seconds),
%   frames (before, after, seconds, meanLength and largestLength of the
%   displacement in the head, in voxels), both with labels (diceBefore,
%   diceAfter, folding, jacobian: see above); figure (the PNG's file name,
%   or '') and field (the field's file name, or '').
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     demo_mri
%
%   See also FLOW3D, FLOWWARP, FLOWJACOBIAN, FLOWWRITE, DEMO_SERIES, NIIREAD,
%   NIBABELDATA.

p = inputParser();
p.FunctionName = 'demo_mri';
p.addParameter('folder', '', @ischar);
p.addParameter('figures', fullfile(fileparts(mfilename('fullpath')), 'figures'), @ischar);
p.addParameter('flow', {}, @iscell);
p.addParameter('amplitude', 1.5, @(x) isnumeric(x) && isscalar(x) && x > 0 && x < 4);
p.addParameter('field', fullfile(tempdir(), 'demo_mri_field.nii.gz'), @ischar);
p.parse(varargin{:});
opt = p.Results;

% Case 1: a known displacement D. The moving volume is I2(y) = I1(x) where
% x + D(x) = y, so that I2(x + D(x)) = I1(x) exactly, as flow3d's field is
% defined. The fixed point x = y - D(x) converges because D changes by less
% than 0.4 voxels per voxel at any allowed amplitude (0.15 at 1.5).
[anatomy, geometry] = niiread(nibabeldata('anatomical.nii', opt.folder));
I1 = single(anatomy);
n = size(I1);
[C, R, S] = meshgrid(1:n(2), 1:n(1), 1:n(3));
[tu, tv, tw] = knownfield(R, C, S, n, opt.amplitude);
xr = R;  xc = C;  xs = S;
for k = 1:40
  [du, dv, dw] = knownfield(xr, xc, xs, n, opt.amplitude);
  xr = R - du;  xc = C - dv;  xs = S - dw;
end
% Points that fall outside take the nearest face's value instead of 0, so
% the moving volume has no dark rim; the error is measured away from it.
xr = min(max(xr, 1), n(1));  xc = min(max(xc, 1), n(2));  xs = min(max(xs, 1), n(3));
I2 = voxsample(I1, single(xc), single(xr), single(xs));
% A label map of each scan: the bright tissue of the fixed one (smoothed a
% little, then thresholded), and the same map moved with the scan, as a
% segmentation of the moving scan would give it.
L1 = convn(I1, ones(3, 3, 3, 'single') / 27, 'same') > 0.6 * robustmax(I1);
L2 = flowwarp(L1, xr - R, xc - C, xs - S, 'nearest');

tic;
[u, v, w, info] = flow3d(I1, I2, opt.flow{:});
seconds = toc;
W2 = warpback(I2, u, v, w);
[labels, masks] = carrylabels(L1, L2, u, v, w, info);

border = 3;
interior = false(n);
interior(1+border:end-border, 1+border:end-border, 1+border:end-border) = true;
epe = sqrt((u - tu).^2 + (v - tv).^2 + (w - tw).^2);
epe = double(epe(interior));
result.synthetic = struct('meanError', mean(epe), 'medianError', median(epe), ...
                          'seconds', seconds);
fprintf('anatomical.nii, %dx%dx%d, a known smooth displacement of up to %.1f voxels:\n', ...
        n, opt.amplitude);
fprintf('  flow3d: %.2f s; end-point error in the interior: mean %.3f, median %.3f voxels (claimed: mean below 0.25)\n', ...
        seconds, result.synthetic.meanError, result.synthetic.medianError);
result.synthetic.labels = labels;
printlabels('tissue', labels);
result.field = '';
if ~isempty(opt.field)
  result.field = opt.field;
  flowwrite(opt.field, u, v, w, geometry);
  fprintf('  field: %s (flowwrite: displacement in LPS mm on the scan''s grid, e.g. for plastimatch warp --xf)\n', ...
          opt.field);
end
case1 = struct('fixed', I1, 'moving', I2, 'warped', W2, 'u', u, 'v', v, ...
               'tu', single(tu), 'tv', single(tv), 'masks', masks);

% Case 2: the real motion between the two frames of a functional run.
[run4d, hdr4d] = niiread(nibabeldata('example4d.nii.gz', opt.folder));
F1 = single(run4d(:, :, :, 1));
F2 = single(run4d(:, :, :, 2));
m = size(F1);
tic;
flow = opt.flow;
if ~any(strcmpi(flow(1:2:end), 'spacing'))
  % flow3d is told the voxel size of the scan (only its ratios matter).
  flow = [flow, {'spacing', hdr4d.pixdim(1:3)}];
end
[u, v, w, info] = flow3d(F1, F2, flow{:});
seconds = toc;
[W2, inside] = warpback(F2, u, v, w);

% The head (a plain threshold), where the warped points stay inside the volume.
level = 0.2 * robustmax(F1);
[labels, masks] = carrylabels(F1 > level, F2 > level, u, v, w, info);
head = F1 > level & inside;
before = mean(abs(double(F2(head)) - double(F1(head))));
after = mean(abs(double(W2(head)) - double(F1(head))));
magnitude = sqrt(u(head).^2 + v(head).^2 + w(head).^2);
result.frames = struct('before', before, 'after', after, 'seconds', seconds, ...
                       'meanLength', mean(magnitude), 'largestLength', max(magnitude));
fprintf('example4d.nii.gz, frames 1 and 2, %dx%dx%d, real motion:\n', m);
fprintf('  flow3d: %.2f s; mean absolute difference in the head: %.2f before, %.2f after warping frame 2 onto frame 1 (%.0f%% less)\n', ...
        seconds, before, after, 100 * (1 - after / before));
fprintf('  displacement in the head: mean %.3f, largest %.3f voxels\n', ...
        result.frames.meanLength, result.frames.largestLength);
result.frames.labels = labels;
printlabels('head', labels);
case2 = struct('fixed', F1, 'moving', F2, 'warped', W2, 'u', u, 'v', v, 'tu', [], 'tv', [], ...
               'masks', masks);

result.figure = '';
if ~isempty(opt.figures)
  result.figure = fullfile(opt.figures, 'demo_mri.png');
  drawfigure(result.figure, {case1, case2}, {'T1 (known)', 'fMRI (real)'});
  fprintf('figure: %s\n', result.figure);
end
if nargout == 0
  clear result              % typed at the prompt, the printed lines are the answer
end
end

function [labels, masks] = carrylabels(M1, M2, u, v, w, info)
% The moving volume's mask M2 carried onto the fixed grid by the field
% (nearest: a label map stays a label map), its overlap with the fixed
% volume's M1 before and after, and flow3d's check of the field.
C2 = flowwarp(M2, u, v, w, 'nearest');
labels = struct('diceBefore', dice(M1, M2), 'diceAfter', dice(M1, C2), ...
                'folding', info.folding, 'jacobian', info.jacobian);
masks = struct('fixed', M1, 'moving', M2, 'carried', C2);
end

function d = dice(A, B)
d = 2 * nnz(A & B) / (nnz(A) + nnz(B));
end

function printlabels(name, labels)
fprintf(['  %s mask carried from the moving volume (flowwarp, ''nearest''): Dice with the ' ...
         'fixed volume''s %.3f before, %.3f after\n'], name, labels.diceBefore, labels.diceAfter);
fprintf('  folding: %.2f%% of voxels (Jacobian determinant from %.2f to %.2f)\n', ...
        100 * labels.folding, labels.jacobian);
end

function [W, inside] = warpback(I2, u, v, w)
% I2 warped onto the fixed grid by the field. Points that leave the volume
% take the nearest face's value (voxsample would give 0 there), so the
% figure shows no dark rim; INSIDE marks the points that stay inside.
n = size(I2);
n(end+1:3) = 1;
[C, R, S] = meshgrid(single(1:n(2)), single(1:n(1)), single(1:n(3)));
R = R + u;  C = C + v;  S = S + w;
inside = R >= 1 & R <= n(1) & C >= 1 & C <= n(2) & S >= 1 & S <= n(3);
W = voxsample(I2, min(max(C, 1), n(2)), min(max(R, 1), n(1)), min(max(S, 1), n(3)));
end

function [u, v, w] = knownfield(r, c, s, n, amplitude)
% A smooth displacement, different along every axis (u along the rows, v
% along the columns, w along the slices), at points (r, c, s) of an n grid.
qr = (r - 1) / (n(1) - 1);
qc = (c - 1) / (n(2) - 1);
qs = (s - 1) / (n(3) - 1);
u = amplitude * sin(pi * qc) .* cos(0.5 * pi * qs);
v = -amplitude * sin(pi * (qr + 0.25)) .* cos(0.5 * pi * (qs - 0.5));
w = 0.7 * amplitude * cos(0.5 * pi * (qr - qc + 0.5));
end

function drawfigure(file, cases, labels)
% Slices are drawn with the rows across and the columns up (axis xy), so the
% field's colour takes u across and v up.
titles = {'fixed', 'moving', 'warped back', 'difference before', 'difference after', ...
          'mask before', 'mask carried'};
columns = 9;
width = 1030;  height = 310;
left = 0.025;
panel = (1 - left) / columns;
fig = plotfigure(width, height);
colormap(gray(256));
for row = 1:numel(cases)
  c = cases{row};
  k = round(size(c.fixed, 3) / 2);
  top = robustmax(c.fixed);
  difference = abs(c.moving(:, :, k) - c.fixed(:, :, k));
  dtop = robustmax(difference);
  images = {c.fixed(:, :, k), c.moving(:, :, k), c.warped(:, :, k), ...
            difference, abs(c.warped(:, :, k) - c.fixed(:, :, k)), ...
            overlay(c.fixed(:, :, k), top, c.masks.fixed(:, :, k), c.masks.moving(:, :, k)), ...
            overlay(c.fixed(:, :, k), top, c.masks.fixed(:, :, k), c.masks.carried(:, :, k))};
  ranges = {[0 top], [0 top], [0 top], [0 dtop], [0 dtop]};
  if isempty(c.tu)
    limit = robustmax(sqrt(c.u(:, :, k).^2 + c.v(:, :, k).^2));
  else
    limit = max(max(sqrt(c.tu(:, :, k).^2 + c.tv(:, :, k).^2)));
  end
  for col = 1:columns
    ax = axes('position', [left + (col - 1) * panel + 0.004, 1 - row / 2 + 0.03, ...
                           panel - 0.008, 0.5 - 0.12]);
    if col <= 5
      imagesc(images{col}.', ranges{col});
      name = titles{col};
    elseif col <= 7
      image(permute(images{col}, [2 1 3]));
      name = titles{col};
    elseif col == 8
      image(flowcolour(c.u(:, :, k).', c.v(:, :, k).', limit));
      name = sprintf('field, to %.2g vx', limit);
    elseif ~isempty(c.tu)
      image(flowcolour(c.tu(:, :, k).', c.tv(:, :, k).', limit));
      name = 'true field';
    else
      image(colourkey(65, 1));
      name = 'colour key';
    end
    axis(ax, 'xy');
    axis(ax, 'image');
    set(ax, 'xtick', [], 'ytick', [], 'box', 'on', 'fontsize', 8);
    title(ax, name, 'fontsize', 8);
    if col == 1
      ylabel(ax, labels{row}, 'fontsize', 8);
    end
  end
end
savepng(fig, file);
end

function rgb = overlay(B, top, fixed, other)
% The slice B in grey, dimmed, with the two masks over it: green where both
% hold, blue where only the fixed one does, red where only the other does.
g = 0.6 * min(max(double(B) / top, 0), 1);
rgb = repmat(g, [1 1 3]);
colours = {fixed & other, [0.15 0.75 0.15], 0.45;
           fixed & ~other, [0.1 0.35 1], 0.9;
           ~fixed & other, [1 0.15 0.1], 0.9};
for k = 1:size(colours, 1)
  m = colours{k, 1};
  for ch = 1:3
    plane = rgb(:, :, ch);
    plane(m) = (1 - colours{k, 3}) * plane(m) + colours{k, 3} * colours{k, 2}(ch);
    rgb(:, :, ch) = plane;
  end
end
end
