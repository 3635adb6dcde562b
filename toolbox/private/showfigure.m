function fig = showfigure(width, height)
% SHOWFIGURE  An invisible figure of WIDTH x HEIGHT pixels that SHOWPNG can
% print without a display.
%
%   Octave draws with the gnuplot toolkit when gnuplot is installed: it needs
%   no display (octave-cli, batch jobs) and gives the same figure on every
%   machine. Without gnuplot, Octave's own toolkit is used where there is a
%   display; MATLAB always uses its own. Raises flowshow:display where
%   nothing can draw.

if exist('OCTAVE_VERSION', 'builtin')
  if any(strcmp(available_graphics_toolkits(), 'gnuplot'))
    % The toolkit works, but Octave warns at every figure that it prefers qt.
    warning('off', 'Octave:gnuplot-graphics');
    fig = figure('visible', 'off', '__graphics_toolkit__', 'gnuplot');
  elseif isempty(getenv('DISPLAY')) && ~ispc()
    error('flowshow:display', ['flowshow: no graphics toolkit works without a display: ' ...
          'install gnuplot (Debian gnuplot-nox) to draw the figure']);
  else
    fig = figure('visible', 'off');
  end
else
  fig = figure('visible', 'off');
end
set(fig, 'color', 'w', 'paperunits', 'inches', 'paperpositionmode', 'manual', ...
    'paperposition', [0 0 width height] / 72);
end
