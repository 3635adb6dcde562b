function plan = seriesplan(output)
% SERIESPLAN  The series planned in an output folder of FLOWSERIES.
%
%   PLAN = seriesplan(OUTPUT)
%
%   Reads OUTPUT/series.mat, which FLOWSERIES writes before any frame is
%   estimated: PLAN has the fields input (absolute file name of the 4-D
%   series), size (its extents), reference, frames (a row of frame numbers)
%   and flow (flow3d's Name, Value options). FLOWFRAME and FLOWGATHER take
%   everything they do from it, so that a batch task needs only the folder's
%   name and its frame number.
%
%   Errors: flowseries:plan (no plan, or not one of ours).
%
%   See also FLOWSERIES, FLOWFRAME, FLOWGATHER.

if ~(ischar(output) && size(output, 1) == 1 && ~isempty(output))
  error('flowseries:plan', 'flowseries: the output folder must be given as text');
end
file = planfile(output);
if ~exist(file, 'file')
  error('flowseries:plan', ...
        'flowseries: %s holds no series plan (series.mat); make one with flowseries', output);
end
try
  saved = load(file);
  plan = saved.plan;
catch err
  error('flowseries:plan', 'flowseries: cannot read the series plan %s: %s', file, err.message);
end
fields = {'input', 'size', 'reference', 'frames', 'flow'};
if ~isstruct(plan) || ~all(isfield(plan, fields))
  error('flowseries:plan', 'flowseries: %s is not a series plan', file);
end
end
