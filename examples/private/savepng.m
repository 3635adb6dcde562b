function savepng(fig, file)
% SAVEPNG  Print FIG to the PNG FILE at the size PLOTFIGURE gave it, and close it.

folder = fileparts(file);
if ~isempty(folder) && ~exist(folder, 'dir')
  mkdir(folder);
end
device = '-dpng';
if exist('OCTAVE_VERSION', 'builtin') && strcmp(get(fig, '__graphics_toolkit__'), 'gnuplot')
  % gnuplot's own PNG terminal; Octave's -dpng would go through Ghostscript,
  % which this needs not, so print's warning that it is missing is off.
  device = '-dpngcairo';
  warning('off', 'print:nogs');
end
print(fig, device, '-r72', file);
close(fig);
end
