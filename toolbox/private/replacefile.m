function replacefile(temporary, file, caller)
% REPLACEFILE  Move a finished temporary file onto its final name in one step.
%
%   replacefile(TEMPORARY, FILE)
%   replacefile(TEMPORARY, FILE, CALLER)
%
%   Both names must be in the same folder, so that the move is one rename:
%   FILE is either absent or whole, never half-written. The temporary file
%   is removed when the move fails, and CALLER:write is raised (CALLER is
%   'flowseries' when not given).
%
%   See also FLOWFRAME, FLOWSERIES, NIIWRITE.

if nargin < 3
  caller = 'flowseries';
end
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
  error([caller ':write'], '%s: cannot move %s onto %s: %s', caller, temporary, file, msg);
end
end
