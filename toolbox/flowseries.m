function S = flowseries(file4d, output, varargin)
% FLOWSERIES  Motion of every frame of a 4-D series against a reference, one file per frame.
%
%   S = flowseries(FILE4D, OUTPUT)
%   S = flowseries(FILE4D, OUTPUT, Name, Value, ...)
%
%   Estimates with flow3d the displacement of each frame of the 4-D NIfTI
%   series FILE4D against its reference frame and writes each frame's field
%   to a file of its own in the folder OUTPUT (made when missing):
%   frame_0002.nii, frame_0003.nii, ..., displacement images as FLOWWRITE
%   writes them. Each file is written under a temporary name in OUTPUT and
%   renamed when whole, so a frame that fails or is cut off leaves nothing
%   that looks finished. Then it gathers the fields with FLOWGATHER.
%
%   First of all it writes the plan, OUTPUT/series.mat: the input's absolute
%   name and extents, the reference, the frames and the flow3d options.
%   FLOWFRAME and FLOWGATHER work from that plan alone, so a batch scheduler
%   needs to hand its tasks only the folder and a frame number (see
%   examples/slurm_series.sh). Run again on the same folder, flowseries
%   estimates only the frames that have no file yet; a folder planned with
%   other settings is refused rather than mixed.
%
%   The frames are independent, so they go to parallel workers: in Octave,
%   parcellfun from the parallel package (Debian octave-parallel) when it
%   loads, and one frame after another otherwise; in MATLAB, parfor, which
%   uses the Parallel Computing Toolbox's pool when there is one and runs as
%   a plain loop when not.
%
%   Inputs
%     FILE4D    a 4-D NIfTI-1 or NIfTI-2 file (.nii or .nii.gz) of at least
%               two frames
%     OUTPUT    the folder for the plan and the frames' fields
%
%   Options (Name, Value)
%     'reference'  the frame the others are compared with. Default 1.
%     'frames'     the frames to estimate, whole numbers in 1..frames;
%                  default [] (every frame but the reference)
%     'flow'       cell array of Name, Value options for flow3d (default {});
%                  flow3d is told the header's voxel size (hdr.pixdim) as
%                  its 'spacing' unless these options give one; a 'mask' is
%                  of a frame's size and applies to every frame
%     'workers'    number of parallel workers; 0 or 1 runs in this process.
%                  Default: Octave, one per core up to one per frame;
%                  MATLAB, the pool's own size
%     'run'        false writes the plan only and estimates nothing (for a
%                  batch scheduler). Default true.
%     'fields'     false gathers without keeping the fields (S then has no
%                  u, v, w). Default true.
%
%   Output
%     S   what FLOWGATHER returns, plus computed (the frames estimated by
%         this call), engine ('parcellfun', 'parfor' or 'sequential'),
%         workers and seconds. With 'run' false: frames, reference, input,
%         done and missing only.
%
%   Errors (identifiers): flowseries:input (not a 4-D series of two frames
%   or more), flowseries:option (an unknown option or a malformed Name,
%   Value list), flowseries:value (an option out of range), flowseries:plan
%   (OUTPUT holds a plan with other settings), flowseries:write; flow3d's
%   own for bad flow options, raised before anything is written.
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     out = tempname();
%     S = flowseries(nibabeldata('functional.nii'), out, 'workers', 0);
%     size(S.u), S.motion(1:3, :)
%     flowseries(nibabeldata('functional.nii'), out);   % nothing left to do
%
%   See also FLOWFRAME, FLOWGATHER, FLOW3D, FLOWWRITE, NIIREAD, PARALLELENGINE.

opt = optionpairs('flowseries', varargin, {'reference', 1, 'frames', [], 'flow', {}, ...
                                          'workers', [], 'run', true, 'fields', true}, 3);
if ~(ischar(file4d) && size(file4d, 1) == 1 && ~isempty(file4d))
  error('flowseries:input', 'flowseries: FILE4D must be a file name');
end
if ~(ischar(output) && size(output, 1) == 1 && ~isempty(output))
  error('flowseries:value', 'flowseries: OUTPUT must be a folder name');
end
if ~iscell(opt.flow) || mod(numel(opt.flow), 2) ~= 0
  error('flowseries:value', 'flowseries: ''flow'' must be a cell array of Name, Value pairs');
end
if ~(isempty(opt.workers) || (isnumeric(opt.workers) && isscalar(opt.workers) ...
                              && opt.workers >= 0 && opt.workers == round(opt.workers)))
  error('flowseries:value', 'flowseries: ''workers'' must be a whole number >= 0');
end

[V, hdr] = niiread(file4d);
n = size(V);
if numel(n) ~= 4 || n(4) < 2
  error('flowseries:input', 'flowseries: %s is not a 4-D series of two frames or more', file4d);
end
if ~iswhole(opt.reference) || ~isscalar(opt.reference) || opt.reference > n(4)
  error('flowseries:value', 'flowseries: ''reference'' must be a frame number in 1..%d', n(4));
end
reference = double(opt.reference);
if isempty(opt.frames)
  frames = [1:reference-1, reference+1:n(4)];
else
  if ~iswhole(opt.frames) || any(opt.frames(:) > n(4))
    error('flowseries:value', 'flowseries: ''frames'' must be frame numbers in 1..%d', n(4));
  end
  frames = unique(double(opt.frames(:)'));
end
% A bad flow3d option fails here, once, rather than in every frame's task:
% on a small volume, with a mask (which is of a frame's size) checked on a
% small one like it.
probe = opt.flow;
for k = 1:2:numel(probe) - 1
  if ischar(probe{k}) && strcmpi(probe{k}, 'mask') && ~isempty(probe{k + 1})
    M = probe{k + 1};
    if ~isequal(size(M), n(1:3))
      error('flowseries:value', 'flowseries: the flow option ''mask'' must be of a frame''s size (%s)', ...
            sprintf('%dx%dx%d', n(1:3)));
    end
    % Its class and, of its values, one that is in it (0 when none is).
    first = 1;
    if (isnumeric(M) || islogical(M)) && any(M(:))
      first = find(M, 1);
    end
    probe{k + 1} = repmat(M(first), 4, 4, 4);
  end
end
flow3d(zeros(4, 4, 4, 'single'), zeros(4, 4, 4, 'single'), probe{:});
clear V

plan = struct('input', absolutepath(file4d), 'size', n, 'reference', reference, ...
              'frames', frames, 'flow', {opt.flow(:)'});
writeplan(output, plan);
if ~opt.run
  S = flowgather(output, 'missing', 'list');
  return
end

status = flowgather(output, 'missing', 'list');
missing = status.missing;
[engine, workers] = parallelengine(opt.workers, numel(missing));
started = tic;
if strcmp(engine, 'parcellfun') && ~isempty(missing)
  % Each worker is a fork of this process and reads its frame itself.
  parcellfun(workers, @(k) flowframe(output, k), num2cell(missing), ...
             'UniformOutput', false, 'VerboseLevel', 0);
else
  % parfor runs as a plain loop in Octave, and in MATLAB without a pool.
  parfor (i = 1:numel(missing), workers)
    flowframe(output, missing(i));
  end
end
seconds = toc(started);
S = flowgather(output, 'fields', opt.fields);
S.computed = missing;
S.engine = engine;
S.workers = workers;
S.seconds = seconds;
end

function ok = iswhole(x)
ok = isnumeric(x) && isreal(x) && ~isempty(x) && all(x(:) >= 1) && all(x(:) == round(x(:)));
end

function file = absolutepath(file)
% Tasks run elsewhere, in other working folders: keep the input's full name.
absolute = any(strncmp(file, {'/', '\'}, 1)) || (numel(file) > 1 && file(2) == ':');
if ~absolute
  file = fullfile(pwd(), file);
end
end

function writeplan(output, plan)
if ~exist(output, 'dir')
  [ok, msg] = mkdir(output);
  if ~ok
    error('flowseries:write', 'flowseries: cannot make the folder %s: %s', output, msg);
  end
end
file = planfile(output);
if exist(file, 'file')
  if ~sameplan(seriesplan(output), plan)
    error('flowseries:plan', ['flowseries: %s holds a series planned with other ' ...
          'settings (input, reference, frames or flow options); use another folder'], output);
  end
  return
end
[~, tag] = fileparts(tempname());
temporary = fullfile(output, ['.series-' tag '.mat']);
try
  save(temporary, 'plan', '-v7');
catch err
  if exist(temporary, 'file')
    delete(temporary);
  end
  error('flowseries:write', 'flowseries: cannot write %s: %s', temporary, err.message);
end
replacefile(temporary, file);
end

function same = sameplan(a, b)
% A plan read back from its file may have its empty rows as 0x0.
row = @(x) reshape(x, 1, []);
same = isequal(a.input, b.input) && isequal(row(a.size), row(b.size)) ...
       && isequal(a.reference, b.reference) && isequal(row(a.frames), row(b.frames)) ...
       && isequal(row(a.flow), row(b.flow));
end
