function S = flowgather(output, varargin)
% FLOWGATHER  Gather the fields of a series' frames, or say which frames are missing.
%
%   S = flowgather(OUTPUT)
%   S = flowgather(OUTPUT, Name, Value, ...)
%
%   Reads the field of every frame planned in the folder OUTPUT (see
%   FLOWSERIES, FLOWFRAME). When any frame has no finished file, it raises
%   flowgather:missing naming those frames, rather than returning part of
%   the series.
%
%   Options (Name, Value)
%     'fields'   false reads each field but keeps only the per-frame
%                motion, not u, v, w. Default true.
%     'table'    a file name: writes the per-frame motion there as
%                tab-separated text (frame, mean displacement along rows,
%                columns and slices in mm, largest displacement in mm),
%                under a temporary name first. Default '' (none).
%     'missing'  'error' (default) as above; 'list' reads no field and
%                returns only frames, reference, input, done and missing,
%                for a scheduler that submits what is left.
%
%   Output S, a struct:
%     frames     the planned frames, in order; reference, input (the plan's)
%     u, v, w    single, X x Y x Z x numel(frames): each frame's field in
%                voxels along rows, columns and slices (with 'fields' true)
%     motion     numel(frames) x 3: the mean displacement over the volume,
%                in mm along rows, columns and slices
%     largest    numel(frames) x 1: the largest displacement, in mm
%     voxelsize  mm; files (the frames' file names); hdr (the first frame's
%                header, as FLOWREAD returns it)
%
%   Errors (identifiers): flowseries:plan (no plan in OUTPUT),
%   flowgather:missing (frames without a finished file; the message lists
%   them), flowgather:field (a frame's file of other extents),
%   flowgather:option (an unknown option), flowgather:value (a bad option
%   value), flowseries:write; FLOWREAD's.
%
%   Example:
%     out = tempname();
%     flowseries(nibabeldata('functional.nii'), out, 'frames', 2:4, 'workers', 0);
%     S = flowgather(out);
%     S.motion
%
%   See also FLOWSERIES, FLOWFRAME, FLOWREAD.

opt = optionpairs('flowgather', varargin, {'fields', true, 'table', '', 'missing', 'error'}, 2);
if ~(ischar(opt.missing) && any(strcmp(opt.missing, {'error', 'list'})))
  error('flowgather:value', 'flowgather: ''missing'' must be ''error'' or ''list''');
end
if ~ischar(opt.table)
  error('flowgather:value', 'flowgather: ''table'' must be a file name');
end

plan = seriesplan(output);
frames = reshape(plan.frames, 1, []);
files = arrayfun(@(k) framefile(output, k), frames, 'UniformOutput', false);
done = cellfun(@(f) exist(f, 'file') == 2, files);
S = struct('frames', frames, 'reference', plan.reference, 'input', plan.input);
if strcmp(opt.missing, 'list')
  S.done = frames(done);
  S.missing = frames(~done);
  return
end
if ~all(done)
  error('flowgather:missing', 'flowgather: %d of %d frames of %s have no field in %s: %s', ...
        sum(~done), numel(frames), plan.input, output, framelist(frames(~done)));
end

n = reshape(plan.size(1:3), 1, []);
count = numel(frames);
if opt.fields
  S.u = zeros([n count], 'single');
  S.v = S.u;
  S.w = S.u;
end
S.motion = zeros(count, 3);
S.largest = zeros(count, 1);
for i = 1:count
  [u, v, w, hdr] = flowread(files{i});
  if ~isequal([size(u, 1), size(u, 2), size(u, 3)], n)
    error('flowgather:field', 'flowgather: %s is not a field of %s voxels', ...
          files{i}, mat2str(n));
  end
  if i == 1
    S.hdr = hdr;
    S.voxelsize = reshape(double(hdr.pixdim(1:3)), 1, []);
  end
  mm = S.voxelsize;
  S.motion(i, :) = [mean(u(:)), mean(v(:)), mean(w(:))] .* mm;
  S.largest(i) = sqrt(max((u(:) * mm(1)).^2 + (v(:) * mm(2)).^2 + (w(:) * mm(3)).^2));
  if opt.fields
    S.u(:, :, :, i) = u;
    S.v(:, :, :, i) = v;
    S.w(:, :, :, i) = w;
  end
end
S.files = files;
if ~isempty(opt.table)
  writemotion(opt.table, S);
end
end

function writemotion(file, S)
[folder, name, ext] = fileparts(file);
if isempty(folder)
  folder = pwd();
end
[~, tag] = fileparts(tempname());
temporary = fullfile(folder, ['.' name ext '.' tag]);
fid = fopen(temporary, 'w');
if fid < 0
  error('flowseries:write', 'flowseries: cannot write %s', temporary);
end
try
  fprintf(fid, 'frame\trows_mm\tcolumns_mm\tslices_mm\tlargest_mm\n');
  fprintf(fid, '%d\t%.6f\t%.6f\t%.6f\t%.6f\n', ...
          [S.frames(:), S.motion, S.largest]');
  status = fclose(fid);
catch err
  fclose(fid);
  delete(temporary);
  rethrow(err);
end
if status ~= 0
  delete(temporary);
  error('flowseries:write', 'flowseries: cannot write %s', temporary);
end
replacefile(temporary, file);
end
