function result = registersessions(fixed, moving, varargin)
% REGISTERSESSIONS  Two sessions of one head registered with flow3d: field, warped scan, labels carried, volume change.
%
%   registersessions(FIXED, MOVING)
%   registersessions(FIXED, MOVING, LABELS)
%   registersessions(FIXED, MOVING, LABELS, Name, Value, ...)
%   RESULT = registersessions(...)
%
%   Does for your own scans what DEMO_HEAD does for a made-up pair: reads
%   the NIfTI files FIXED and MOVING (two sessions of one head, .nii or
%   .nii.gz), brings MOVING onto FIXED's voxel grid with FLOWRESAMPLE
%   (trilinear, through both headers' affines) when the two grids differ
%   in extents or placement, estimates the displacement field with FLOW3D
%   (the voxel size from FIXED's header, a line per level), warps MOVING
%   onto FIXED, checks the field for folding and takes its Jacobian
%   determinant (FLOWJACOBIAN). With LABELS, a label map on MOVING's grid
%   (a segmentation or an atlas of the moving session, whole numbers, 0 for
%   none; resampled with MOVING, 'nearest'), it carries the labels onto
%   FIXED with FLOWWARP(..., 'nearest')
%   and prints each region's volume change, the mean determinant over the
%   carried region less 1 (as tensor-based morphometry measures it): the
%   change from the fixed session to the moving one.
%
%   It writes into the folder OUTPUT:
%     field.nii.gz     the field (FLOWWRITE: displacement in LPS mm on the
%                      fixed grid, for ITK-based tools, e.g. plastimatch
%                      warp --xf); FLOWREAD reads it back in voxels
%     warped.nii.gz    MOVING (on FIXED's grid) warped onto FIXED
%                      (trilinear, 0 outside)
%     jacobian.nii.gz  the determinant on the fixed grid
%     labels.nii.gz    LABELS carried onto the fixed grid (with LABELS)
%     regions.tsv      per label: value, name, voxels on the fixed grid,
%                      mean determinant, change in % (with LABELS)
%     registered.png   three orthogonal slices through the middle of the
%                      volume (FLOWSHOW's figure, with the labels carried)
%   Files are written under a temporary name and renamed when whole.
%
%   Inputs
%     FIXED, MOVING  file names of NIfTI volumes (one volume each), on any
%                    grids that overlap in scanner space
%     LABELS         file name of a label map on MOVING's grid, or '' (none)
%
%   Options (Name, Value)
%     'output'   folder for the files; default 'registered' in the current
%                folder (made when missing)
%     'names'    text file of lines "value name ..." naming the labels, as
%                mricron's aal.nii.txt; default: none ('label 7')
%     'flow'     cell array of further Name, Value options for flow3d
%     'figure'   false to draw nothing (default true)
%
%   RESULT is a struct: seconds (flow3d), folding (the share of voxels with
%   a determinant at or below 0), jacobian (its range), regions (a struct
%   array: value, name, voxels, determinant, change; empty without LABELS)
%   and files (the names of the files written).
%
%   Errors: registersessions:volume (a scan that holds more than one
%   volume), registersessions:grid (labels not of MOVING's size),
%   registersessions:labels (labels that are not whole numbers from 0 to
%   65535), and those of NIIREAD, FLOWRESAMPLE and FLOW3D.
%
%   Example (the templates of Debian's mricron-data: a scan and itself,
%   with the atlas; any two sessions of yours in their place):
%     t = '/usr/share/mricron/templates';
%     registersessions(fullfile(t, 'ch2.nii.gz'), fullfile(t, 'ch2.nii.gz'), ...
%                      fullfile(t, 'aal.nii.gz'), 'names', fullfile(t, 'aal.nii.txt'), ...
%                      'output', tempname());
%
%   See also FLOWREG (the same from the shell), DEMO_HEAD, FLOWSHOW, FLOW3D,
%   FLOWRESAMPLE, FLOWWARP, FLOWJACOBIAN,
%   FLOWWRITE, FLOWREAD, NIIREAD, NIIWRITE.

p = inputParser();
p.FunctionName = 'registersessions';
p.addRequired('fixed', @ischar);
p.addRequired('moving', @ischar);
p.addOptional('labels', '', @ischar);
p.addParameter('output', fullfile(pwd(), 'registered'), @(x) ischar(x) && ~isempty(x));
p.addParameter('names', '', @ischar);
p.addParameter('flow', {}, @iscell);
p.addParameter('figure', true, @(x) islogical(x) || (isnumeric(x) && isscalar(x)));
p.parse(fixed, moving, varargin{:});
opt = p.Results;

[I1, hdr] = niiread(opt.fixed);
[I2, hdr2] = niiread(opt.moving);
for scan = {opt.fixed, size(I1); opt.moving, size(I2)}'
  if numel(scan{2}) > 3
    error('registersessions:volume', 'registersessions: %s holds %s volumes; register one volume', ...
          scan{1}, mat2str(scan{2}(4:end)));
  end
end
n = size(I1);
n(end+1:3) = 1;
% Scans on other grids (extents, voxel size, field of view or orientation)
% come onto the fixed one through both affines.
regrid = ~isequal(size(I2), size(I1)) || max(abs(hdr2.affine(:) - hdr.affine(:))) > 1e-4;
L2 = [];
if ~isempty(opt.labels)
  [L2, hdrL] = niiread(opt.labels);
  if ~isequal(size(L2), size(I2))
    error('registersessions:grid', 'registersessions: the labels %s are not on the grid of %s (%s and %s voxels)', ...
          opt.labels, opt.moving, mat2str(size(L2)), mat2str(size(I2)));
  end
  if ~(isnumeric(L2) && isreal(L2)) || any(L2(:) < 0 | L2(:) > 65535 | L2(:) ~= round(L2(:)))
    error('registersessions:labels', ...
          'registersessions: the labels in %s must be whole numbers from 0 to 65535', opt.labels);
  end
  L2 = uint16(L2);
  if regrid
    L2 = flowresample(L2, hdrL, hdr, 'nearest');
  end
end
if regrid
  fprintf('%s resampled onto the grid of %s (%s to %s voxels)\n', opt.moving, opt.fixed, ...
          mat2str(size(I2)), mat2str(n));
  I2 = flowresample(I2, hdr2, hdr);
end
vs = sqrt(sum(hdr.affine(1:3, 1:3).^2, 1));
if ~exist(opt.output, 'dir')
  mkdir(opt.output);
end
fprintf('%s and %s: %dx%dx%d voxels of %.3gx%.3gx%.3g mm\n', opt.fixed, opt.moving, n, vs);

% The field, with the voxel size when it is not 1 mm, and a line per level.
flow = [{'display', 'level'}, opt.flow];
if any(abs(vs - 1) > 1e-6)
  flow = [flow, {'spacing', vs}];
end
started = tic;
[u, v, w] = flow3d(single(I1), single(I2), flow{:});
result.seconds = toc(started);
len = sqrt((vs(1) * u).^2 + (vs(2) * v).^2 + (vs(3) * w).^2);
fprintf('  flow3d: %.1f s; displacement: mean %.2f mm, largest %.2f mm\n', result.seconds, ...
        mean(double(len(:))), max(len(:)));
len = [];
J = flowjacobian(u, v, w);
result.folding = mean(J(:) <= 0);
result.jacobian = [min(J(:)), max(J(:))];
fprintf('  folding: %.3f%% of voxels (Jacobian determinant from %.2f to %.2f)\n', ...
        100 * result.folding, result.jacobian);

files = struct('field', fullfile(opt.output, 'field.nii.gz'), ...
               'warped', fullfile(opt.output, 'warped.nii.gz'), ...
               'jacobian', fullfile(opt.output, 'jacobian.nii.gz'));
flowwrite(files.field, u, v, w, hdr);
niiwrite(files.warped, flowwarp(I2, u, v, w), hdr);
niiwrite(files.jacobian, J, hdr);

result.regions = struct('value', {}, 'name', {}, 'voxels', {}, 'determinant', {}, 'change', {});
carried = zeros(n, 'uint8');
if ~isempty(L2)
  carried = flowwarp(L2, u, v, w, 'nearest');
  files.labels = fullfile(opt.output, 'labels.nii.gz');
  niiwrite(files.labels, carried, hdr);
  count = double(max(L2(:)));
  names = labelnames(opt.names, count);
  [means, voxels] = regionstats(carried, J, count);
  present = find(voxels > 0)';
  result.regions = struct('value', num2cell(present), 'name', names(present), ...
                          'voxels', num2cell(voxels(present)'), ...
                          'determinant', num2cell(means(present)'), ...
                          'change', num2cell(100 * (means(present)' - 1)));
  files.regions = fullfile(opt.output, 'regions.tsv');
  writeregions(files.regions, result.regions);
  [~, order] = sort(abs([result.regions.change]), 'descend');
  fprintf('  %d regions carried onto the fixed session; the largest volume changes (mean determinant - 1):\n', ...
          numel(present));
  for k = order(1:min(5, end))
    R = result.regions(k);
    fprintf('    %-20s %+6.1f%%  (%d voxels)\n', R.name, R.change, R.voxels);
  end
end
if opt.figure
  files.figure = fullfile(opt.output, 'registered.png');
  show = {'file', files.figure, 'jacobian', J, 'spacing', vs, ...
          'rows', {'axis 3', 'axis 2', 'axis 1'}};
  if ~isempty(L2)
    show = [show, {'labels', carried}];
  end
  flowshow(I1, I2, u, v, w, show{:});
end
result.files = files;
names = fieldnames(files);
fprintf('  written: %s\n', strjoin(cellfun(@(f) files.(f), names, 'UniformOutput', false)', ', '));
if nargout == 0
  clear result
end
end

function writeregions(file, regions)
% The regions as a table, written under a temporary name and renamed.
temp = [file '.part'];
fid = fopen(temp, 'w');
if fid < 0
  error('registersessions:write', 'registersessions: cannot write %s', temp);
end
fprintf(fid, 'value\tname\tvoxels\tdeterminant\tchange_percent\n');
for k = 1:numel(regions)
  R = regions(k);
  fprintf(fid, '%d\t%s\t%d\t%.5f\t%.3f\n', R.value, R.name, R.voxels, R.determinant, R.change);
end
fclose(fid);
movefile(temp, file, 'f');
end
