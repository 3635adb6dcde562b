function fig = plotfigure(width, height)
% PLOTFIGURE  An invisible figure of WIDTH x HEIGHT pixels that SAVEPNG can
% print without a display.
%
%   Octave without a display (octave-cli, CI) draws with the gnuplot toolkit;
%   with a display, and in MATLAB, the host's own toolkit is used.

if exist('OCTAVE_VERSION', 'builtin') && isempty(getenv('DISPLAY'))
  if ~any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    error('demo:plot', ['no graphics toolkit works without a display: install ' ...
          'gnuplot (Debian gnuplot-nox) to write the figures']);
  end
  % The toolkit works, but Octave warns at every figure that it prefers qt.
  warning('off', 'Octave:gnuplot-graphics');
  fig = figure('visible', 'off', '__graphics_toolkit__', 'gnuplot');
else
  fig = figure('visible', 'off');
end
set(fig, 'color', 'w', 'paperunits', 'inches', 'paperpositionmode', 'manual', ...
    'paperposition', [0 0 width height] / 72);
end
