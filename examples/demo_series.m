function result = demo_series(varargin)
% DEMO_SERIES  Motion of every frame of a functional MRI run, in parallel workers.
%
%   demo_series
%   demo_series(Name, Value, ...)
%   RESULT = demo_series(...)
%
%   Estimates with flow3d the motion of every frame of functional.nii
%   (nibabel's test data, 20 frames of 17x21x3 voxels of 4x4x8 mm) against
%   the first, prints a line as each frame is done, and plots the mean
%   displacement of each frame in the head, in mm along each axis, to
%   demo_series.png: the usual motion-correction plot.
%
%   The frames are independent, so they go to parallel workers: in Octave,
%   parcellfun from the parallel package (Debian octave-parallel) when it
%   loads, and one frame after another otherwise; in MATLAB, parfor, which
%   uses the Parallel Computing Toolbox's pool when there is one and runs as
%   a plain loop when not. flow3d and the modules keep no state, so any
%   number of workers may call them at once.
%
%   Options (Name, Value):
%     'folder'   nibabel's test data folder; '' (default) finds it
%     'figures'  folder for demo_series.png; default: figures/ beside this
%                file; '' draws nothing
%     'frames'   how many frames to use, from the first (default: all)
%     'workers'  number of parallel workers; 0 or 1 runs in this process.
%                Default: Octave, one per core up to one per frame; MATLAB,
%                the pool's own size
%     'flow'     cell array of Name, Value options for flow3d (default {})
%
%   RESULT is a struct: displacement (frames x 3, mm, along rows, columns
%   and slices; frame 1 is 0), voxelsize (mm), workers, engine ('parcellfun',
%   'parfor' or 'sequential'), seconds and figure (the PNG's file name, or '').
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     demo_series('workers', 4)
%
%   See also FLOW3D, FLOWSERIES, DEMO_MRI, FRAMEMOTION, NIIREAD, NIBABELDATA, PARALLELENGINE.

p = inputParser();
p.FunctionName = 'demo_series';
p.addParameter('folder', '', @ischar);
p.addParameter('figures', fullfile(fileparts(mfilename('fullpath')), 'figures'), @ischar);
p.addParameter('frames', Inf, @(x) isnumeric(x) && isscalar(x) && x >= 2 && x == round(x));
p.addParameter('workers', [], @(x) isempty(x) || (isnumeric(x) && isscalar(x) ...
                                                   && x >= 0 && x == round(x)));
p.addParameter('flow', {}, @iscell);
p.parse(varargin{:});
opt = p.Results;

[series, hdr] = niiread(nibabeldata('functional.nii', opt.folder));
frames = min(size(series, 4), opt.frames);
series = single(series(:, :, :, 1:frames));
voxelsize = hdr.pixdim(1:3);
fixed = series(:, :, :, 1);
% The head: a plain threshold on the first frame.
head = fixed > 0.5 * robustmax(fixed);
fprintf('functional.nii: %d frames of %dx%dx%d voxels (%gx%gx%g mm) against frame 1\n', ...
        frames, size(fixed), voxelsize);

[engine, workers] = parallelengine(opt.workers, frames - 1);

flow = opt.flow;
if ~any(strcmpi(flow(1:2:end), 'spacing'))
  % flow3d is told the voxel size of the scan (only its ratios matter).
  flow = [flow, {'spacing', voxelsize}];
end
started = tic;
moved = zeros(frames, 3);
if strcmp(engine, 'parcellfun')
  % Each worker is a fork of this process: it has the path and the data.
  % parcellfun's workers reach only functions in files of their own, not
  % this file's subfunctions: framemotion.m.
  work = @(k) framemotion(fixed, series(:, :, :, k), head, voxelsize, k, frames, flow);
  rows = parcellfun(workers, work, num2cell(2:frames), 'UniformOutput', false, ...
                    'VerboseLevel', 0);
  moved(2:frames, :) = cat(1, rows{:});
else
  % parfor runs as a plain loop in Octave, and in MATLAB without a pool.
  parfor (k = 2:frames, workers)
    moved(k, :) = framemotion(fixed, series(:, :, :, k), head, voxelsize, k, frames, flow);
  end
end
seconds = toc(started);

largest = max(sqrt(sum(moved.^2, 2)));
if workers > 0
  fprintf('%d frames in %.2f s, %s with %d workers; largest mean displacement %.3f mm\n', ...
          frames - 1, seconds, engine, workers, largest);
else
  fprintf('%d frames in %.2f s, one after another; largest mean displacement %.3f mm\n', ...
          frames - 1, seconds, largest);
end

result = struct('displacement', moved, 'voxelsize', voxelsize, 'workers', workers, ...
                'engine', engine, 'seconds', seconds, 'figure', '');
if ~isempty(opt.figures)
  result.figure = fullfile(opt.figures, 'demo_series.png');
  drawplot(result.figure, moved);
  fprintf('figure: %s\n', result.figure);
end
if nargout == 0
  clear result              % typed at the prompt, the printed lines are the answer
end
end

function drawplot(file, moved)
fig = plotfigure(640, 300);
ax = axes('position', [0.11 0.17 0.85 0.72]);
frames = size(moved, 1);
lines = plot(ax, 1:frames, moved(:, 1), '-o', 1:frames, moved(:, 2), '-s', ...
             1:frames, moved(:, 3), '-^');
set(lines, 'linewidth', 1.5, 'markersize', 4);
grid(ax, 'on');
% Room above the curves for the legend.
low = min(moved(:));  high = max(moved(:));
span = max(high - low, 0.01);
axis(ax, [1 max(frames, 2) low - 0.05 * span, high + 0.35 * span]);
xlabel(ax, 'frame');
ylabel(ax, 'mean displacement (mm)');
title(ax, 'functional.nii: motion of each frame against frame 1');
legend(ax, 'along rows (i)', 'along columns (j)', 'along slices (k)', ...
       'location', 'north', 'orientation', 'horizontal');
savepng(fig, file);
end
