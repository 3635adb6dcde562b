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
%   Each case has its figure, drawn by FLOWSHOW (demo_mri.png, and
%   demo_mri_frames.png for case 2): axial, coronal and sagittal slices of
%   the fixed volume, the moving one, the moving one warped back, the fixed
%   volume's edges over it, the moving mask carried back (outlined over the
%   fixed volume), the field's length in mm and its Jacobian determinant.
%
%   Options (Name, Value):
%     'folder'     nibabel's test data folder; '' (default) finds it
%     'figures'    folder for the figures; default: figures/ beside this
%                  file; '' draws nothing
%     'flow'       cell array of Name, Value options for flow3d (default {})
%     'amplitude'  the largest displacement of case 1, in voxels (default 1.5)
%     'field'      file for case 1's field (.nii or .nii.gz); default
%                  demo_mri_field.nii.gz in tempdir(); '' writes none
%
%   RESULT is a struct: synthetic (meanError, medianError, seconds),
%   frames (before, after, seconds, meanLength and largestLength of the
%   displacement in the head, in voxels), both with labels (diceBefore,
%   diceAfter, folding, jacobian: see above); figures (the PNGs' file names,
%   {} when none), figure (the first, or '') and field (the field's file
%   name, or '').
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
case1 = struct('fixed', I1, 'moving', I2, 'u', u, 'v', v, 'w', w, 'masks', masks);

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
case2 = struct('fixed', F1, 'moving', F2, 'u', u, 'v', v, 'w', w, 'masks', masks);

% One figure a case (FLOWSHOW): the three planes of the pair, the moving
% volume warped back, the fixed volume's edges over it, the moving mask
% carried back, the field's length and its Jacobian determinant.
views = {case1, 'demo_mri.png', geometry.pixdim(1:3), 'tissue mask carried back';
         case2, 'demo_mri_frames.png', hdr4d.pixdim(1:3), 'head mask carried back'};
result.figures = {};
for k = 1:size(views, 1)
  c = views{k, 1};
  file = demofigure(opt.figures, views{k, 2}, c.fixed, c.moving, c.u, c.v, c.w, ...
                    'spacing', views{k, 3}, 'labels', uint8(c.masks.carried), ...
                    'titles', {'fixed', 'moving', 'moving, warped back', 'fixed edges on warped', ...
                               views{k, 4}, 'field length, mm', 'Jacobian determinant'});
  if ~isempty(file)
    result.figures{end+1} = file;
  end
end
result.figure = '';
if ~isempty(result.figures)
  result.figure = result.figures{1};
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
