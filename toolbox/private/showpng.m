function showpng(fig, file)
% SHOWPNG  Print FIG to the PNG FILE at the size SHOWFIGURE gave it, and close it.
%
%   The PNG is printed under a temporary name in FILE's folder and renamed
%   into place (REPLACEFILE), so that FILE is either absent or whole; the
%   figure is closed either way. Raises flowshow:write when it cannot be
%   written.

closer = onCleanup(@() close(fig));
folder = fileparts(file);
if isempty(folder)
  folder = '.';
end
if ~exist(folder, 'dir')
  error('flowshow:write', 'flowshow: cannot write %s: the folder %s does not exist', file, folder);
end
[~, token] = fileparts(tempname());
[~, name, ext] = fileparts(file);
temp = fullfile(folder, sprintf('.%s%s-%s.png', name, ext, token));
device = '-dpng';
if exist('OCTAVE_VERSION', 'builtin') && strcmp(get(fig, '__graphics_toolkit__'), 'gnuplot')
  % gnuplot's own PNG terminal; Octave's -dpng would go through Ghostscript,
  % which this needs not, so print's warning that it is missing is off.
  device = '-dpngcairo';
  warning('off', 'print:nogs');
end
try
  print(fig, device, '-r72', temp);
  if ~exist(temp, 'file')
    error('the printer wrote nothing');
  end
catch err
  if exist(temp, 'file')
    delete(temp);
  end
  error('flowshow:write', 'flowshow: cannot write %s: %s', file, err.message);
end
replacefile(temp, file, 'flowshow');
end
