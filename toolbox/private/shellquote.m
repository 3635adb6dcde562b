function s = shellquote(s)
% SHELLQUOTE  A file name as one literal word of a shell command line.
%
%   Q = shellquote(NAME)
%
%   POSIX shells: NAME in single quotes, each ' in it written '\'' (nothing
%   inside single quotes is expanded). Windows (cmd.exe): NAME in double
%   quotes; a name holding " (which Windows file names cannot) or %, which
%   cmd.exe expands even inside quotes, is refused.

if ispc()
  if any(s == '"' | s == '%')
    error('shellquote:name', 'the file name %s holds " or %%, which cmd.exe cannot quote', s);
  end
  s = ['"' s '"'];
else
  s = ['''' strrep(s, '''', '''\''''') ''''];
end
end
