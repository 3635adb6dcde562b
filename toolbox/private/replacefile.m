function replacefile(temporary, file)
% REPLACEFILE  Move a finished temporary file onto its final name in one step.
%
%   replacefile(TEMPORARY, FILE)
%
%   Both names must be in the same folder, so that the move is one rename:
%   FILE is either absent or whole, never half-written. The temporary file
%   is removed when the move fails.
%
%   See also FLOWFRAME, FLOWSERIES.

if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = rename(temporary, file);
  ok = err == 0;
else
  [ok, msg] = movefile(temporary, file, 'f');
end
if ~ok
  if exist(temporary, 'file')
    delete(temporary);
  end
  error('flowseries:write', 'flowseries: cannot move %s onto %s: %s', temporary, file, msg);
end
end
