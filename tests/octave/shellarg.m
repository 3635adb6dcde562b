function s = shellarg (s)
  % S as one literal word of a POSIX shell command: in single quotes, each
  % ' written '\''.
  s = ["'" strrep(s, "'", "'\\''") "'"];
end
