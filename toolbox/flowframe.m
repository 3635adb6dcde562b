function file = flowframe(output, k)
% FLOWFRAME  Motion of one frame of a planned series, written to the frame's own file.
%
%   FILE = flowframe(OUTPUT, K)
%
%   Estimates with flow3d the displacement of frame K of the series planned
%   in the folder OUTPUT (see FLOWSERIES) against the plan's reference frame,
%   with the plan's flow3d options (and the voxel size of the series'
%   header, hdr.pixdim, as flow3d's 'spacing' unless the options give one),
%   and writes it with FLOWWRITE to
%   OUTPUT/frame_NNNN.nii (NNNN: K with four digits or more). The field is
%   written under a temporary name in OUTPUT and renamed when whole: a task
%   that fails or is killed leaves no file of that name. When the file
%   exists already, nothing is estimated: reruns do only what is missing.
%   Prints a line when it starts and one when it is done.
%
%   This is the work of one task of a batch array: it takes only the folder
%   and the frame number, and reads everything else from the plan.
%
%   Inputs
%     OUTPUT   an output folder holding a plan of FLOWSERIES
%     K        one of the plan's frames (a number, or its text, as a
%              scheduler's task number arrives)
%
%   Output
%     FILE     the finished field's file name
%
%   Errors (identifiers): flowseries:plan (no plan in OUTPUT), flowframe:frame
%   (K is not one of the plan's frames), flowframe:input (the series no
%   longer has the extents it was planned with); those of NIIREAD, FLOW3D
%   and FLOWWRITE.
%
%   Example:
%     out = tempname();
%     flowseries(nibabeldata('functional.nii'), out, 'run', false);
%     file = flowframe(out, 5)
%
%   See also FLOWSERIES, FLOWGATHER, FLOW3D, FLOWWRITE, FLOWREAD.

plan = seriesplan(output);
if ischar(k)
  k = str2double(k);
end
if ~(isnumeric(k) && isscalar(k) && isreal(k) && any(plan.frames == k))
  error('flowframe:frame', 'flowframe: frame %s is not one of the planned frames %s of %s', ...
        num2str(k), framelist(plan.frames), output);
end
file = framefile(output, k);
if exist(file, 'file') == 2
  report(sprintf('flowframe: frame %d is done already: %s\n', k, file));
  return
end
started = tic;
report(sprintf('flowframe: frame %d against frame %d of %s\n', k, plan.reference, plan.input));
[V, hdr] = niiread(plan.input);
if ~isequal(size(V), reshape(plan.size, 1, []))
  error('flowframe:input', 'flowframe: %s is %s now, not %s as planned', plan.input, ...
        mat2str(size(V)), mat2str(reshape(plan.size, 1, [])));
end
fixed = single(V(:, :, :, plan.reference));
moving = single(V(:, :, :, k));
clear V
flow = plan.flow;
h = hdr.pixdim(1:min(3, end));
h(end+1:3) = 1;
if ~any(strcmpi(flow(1:2:end), 'spacing')) && all(isfinite(h)) && all(h > 0)
  % flow3d is told the voxel size in the header (only its ratios matter).
  flow = [flow, {'spacing', h}];
end
[u, v, w] = flow3d(fixed, moving, flow{:});
flowwrite(file, u, v, w, hdr);
report(sprintf('flowframe: frame %d done in %.2f s: %s\n', k, toc(started), file));
end

function report(line)
% One write per line, so that the lines of parallel workers do not mix.
fprintf('%s', line);
if exist('OCTAVE_VERSION', 'builtin')
  fflush(stdout);
end
end
