function fig = flowshow(I1, I2, u, v, w, varargin)
% FLOWSHOW  The check of a registration: three orthogonal slices of the pair, the warped scan, the field.
%
%   flowshow(I1, I2, u, v, w, 'file', PNG)
%   fig = flowshow(I1, I2, u, v, w)
%   fig = flowshow(..., Name, Value, ...)
%
%   Draws one row per slice through the voxel 'at' (along the third, second
%   and first voxel axis: axial, coronal and sagittal for a scan stored as
%   most T1 scans are) and one column each for the fixed scan I1, the moving
%   scan I2, I2 warped onto I1 by the field (u, v, w) of FLOW3D (only the
%   slices drawn are warped; a point that leaves I2 takes its nearest face's
%   value), the fixed scan's edges drawn over the warped scan (or a
%   checkerboard of the two, see 'overlay'), the outlines of a label map
%   over I1 (with 'labels'), the field's length in mm, and its Jacobian
%   determinant (FLOWJACOBIAN; blue where the moving scan has less volume,
%   red more). Each slice is drawn at its length in mm ('spacing'), with a
%   scale bar under the first slice, and the field's length and the
%   determinant have colour bars. The grey scans run from 0 to their 99.5th
%   percentile.
%
%   With 'file' the figure is printed to that PNG (at 72 dpi, about 1 pixel
%   per mm for a head) and closed; else it is returned, invisible where
%   there is no display. Octave draws with gnuplot when it is installed
%   (Debian gnuplot-nox: no display needed), else with its own toolkit.
%
%   Inputs
%     I1, I2    the fixed and the moving scan on one grid (the moving one
%               brought onto the fixed grid first, see FLOWRESAMPLE): real
%               numeric or logical arrays of the field's size, 3-D
%     u, v, w   the field along rows, columns and slices, in voxels, as
%               FLOW3D returns it: real numeric arrays of one size, finite
%
%   Options (Name, Value)
%     'file'      PNG file name to write, or '' (default: return the figure)
%     'spacing'   voxel size in mm along rows, columns and slices; default
%                 [1 1 1]
%     'at'        the voxel [r c s] the three slices pass through; default
%                 the middle of the volume
%     'overlay'   'edges' (default): the fixed scan's edges in colour over
%                 the warped scan; 'checkerboard': squares of the fixed and
%                 the warped scan by turns
%     'labels'    a label map on I1's grid (whole numbers, 0 for none, e.g.
%                 labels carried back by FLOWWARP(..., 'nearest')), whose
%                 region outlines are drawn over I1; default [] (no column)
%     'marked'    label numbers whose regions are outlined in black on the
%                 determinant; default [] (none)
%     'jacobian'  the determinant, when already at hand (of the field's
%                 size); default: FLOWJACOBIAN's
%     'columns'   the columns drawn, in their order, among 'fixed',
%                 'moving', 'warped', 'overlay', 'labels', 'length' and
%                 'jacobian'; default all but 'labels', and 'labels' after
%                 'overlay' when labels are given
%     'titles'    a title per column drawn; default names of the columns
%     'rows'      a name per row; default {'axial', 'coronal', 'sagittal'}
%     'movingmax' the value drawn white in the moving scan and the warped
%                 one (for a moving scan of another contrast); default: I1's
%
%   Output
%     fig       the figure's handle ([] when it was written to 'file')
%
%   Memory: the determinant (4 bytes per voxel, when not given) and a few
%   slices; the scans are read only on the three slices.
%
%   Errors (identifiers)
%     flowshow:class, :complex, :empty, :size, :finite   a scan or the field
%                 (as for FLOWWARP); scans not of the field's size
%     flowshow:option   options not in Name, Value pairs, or unknown
%     flowshow:value    an option's value of the wrong kind
%     flowshow:write    the PNG could not be written
%
%   Example
%     [r, c, s] = ndgrid(1:48, 56:-1:1, 1:40);
%     I1 = 100 * exp(-((r - 24).^2 + (c - 28).^2 + (s - 20).^2) / 300) .* (1 + 0.3 * sin(r / 3));
%     I2 = circshift(I1, [2 -1 1]);
%     [u, v, w] = flow3d(I1, I2);
%     flowshow(I1, I2, u, v, w, 'file', [tempname() '.png']);
%
%   See also FLOW3D, FLOWWARP, FLOWJACOBIAN, FLOWRESAMPLE.

n = checkfield('flowshow', u, v, w);
checkscan(I1, 'I1', n);
checkscan(I2, 'I2', n);
S = parseoptions(varargin, n);

keys = {'fixed', 'moving', 'warped', 'overlay', 'labels', 'length', 'jacobian'};
[~, columns] = ismember(S.columns, keys);
vs = S.spacing;
at = S.at;
% Each slice as (across, up): its two axes.
cut = {@(V) V(:, :, at(3)), @(V) squeeze(V(:, at(2), :)), @(V) squeeze(V(at(1), :, :))};
axes2 = {[1 2], [1 3], [2 3]};
top = robustmax(I1(1:7:end));
movingtop = top;
if ~isempty(S.movingmax)
  movingtop = S.movingmax;
end
% The field's length, in mm, and the moving scan warped, on the three slices only.
lengths = cell(1, 3);
warped = cell(1, 3);
M = single(I2);
for row = 1:3
  d = axes2{row};
  [a, b] = ndgrid(single(1:n(d(1))), single(1:n(d(2))));
  g = {single(at(1)), single(at(2)), single(at(3))};
  g(d) = {a, b};
  du = single(cut{row}(u));  dv = single(cut{row}(v));  dw = single(cut{row}(w));
  lengths{row} = sqrt((vs(1) * du).^2 + (vs(2) * dv).^2 + (vs(3) * dw).^2);
  % Points that leave the volume take the nearest face's value, so that
  % the slice shows no dark rim where the field reaches out of it.
  warped{row} = voxsample(M, min(max(g{2} + dv, 1), n(2)), ...
                          min(max(g{1} + du, 1), n(1)), min(max(g{3} + dw, 1), n(3)));
end
M = [];
pooled = cellfun(@(x) double(x(:)), lengths, 'UniformOutput', false);
lengthtop = niceceil(robustmax(cat(1, pooled{:})));
jrange = [0 2];
J = [];
if any(columns == 7)
  J = S.jacobian;
  if isempty(J)
    J = flowjacobian(u, v, w);
  end
  spread = max(0.1, niceceil(max(abs(robustrange(J(1:7:end)) - 1))));
  jrange = [1 - spread, 1 + spread];
end
titles = {'fixed', 'moving', 'moving, warped', 'fixed edges on warped', 'labels', ...
          'field length, mm', 'Jacobian determinant'};
if strcmp(S.overlay, 'checkerboard')
  titles{4} = 'fixed | warped';
end
titles = titles(columns);
if ~isempty(S.titles)
  titles = S.titles;
end
cols = numel(columns);
lengthmap = viridismap(256);
jacobianmap = divergingmap(256);
L = S.labels;
palette = [];
if ~isempty(L)
  palette = labelcolours(max(double(L(:))));
end

% The columns of slices are laid out on one canvas, at a whole number
% of pixels per mm (each axis at its length in mm), and drawn as one
% image (one axes instead of three per column: gnuplot's time goes by axes).
mm = n .* vs;
scale = max(1, round(220 / max(mm))) * vs;   % pixels per voxel along each axis
gap = 6;  head = 24;  rowgap = 8;  left = 26;  bar = 62;  foot = 22;
sizes = zeros(3, 2);
for row = 1:3
  sizes(row, :) = max(1, round(n(axes2{row}) .* scale(axes2{row})));
end
colw = max(sizes(:, 1));
cw = cols * colw + (cols - 1) * gap;
ch = sum(sizes(:, 2)) + 2 * rowgap;
canvas = ones(ch, cw, 3);
top0 = 0;
centres = zeros(3, 1);
firstslice = [0 0 0];
for row = 1:3
  d = axes2{row};
  F = double(cut{row}(I1)).';
  h = sizes(row, 2);
  for col = 1:cols
    switch columns(col)
      case 1
        P = grey(F, top);
      case 2
        P = grey(double(cut{row}(I2)).', movingtop);
      case 3
        P = grey(double(warped{row}).', movingtop);
      case 4
        W = double(warped{row}).';
        if strcmp(S.overlay, 'checkerboard')
          P = checkerboard(grey(F, top), grey(W, movingtop), vs(d([2 1])));
        else
          P = edgesover(F, grey(W, movingtop), vs(d([2 1])));
        end
      case 5
        P = outlines(F, top, double(cut{row}(L)).', palette, [], 0.75);
      case 6
        P = colourise(double(lengths{row}).', [0 lengthtop], lengthmap);
      otherwise
        marks = zeros(size(F));
        if ~isempty(L) && ~isempty(S.marked)
          marks = marked(cut{row}(L), S.marked).';
        end
        P = outlines([], [], marks, zeros(max([1, S.marked(:)']), 3), ...
                     colourise(double(cut{row}(J)).', jrange, jacobianmap), 1);
    end
    % Rows of the canvas run downwards, the slice's second axis upwards.
    P = flipud(P);
    % (Where a voxel is not a whole number of pixels, the last pixel may
    % round past the slice's last voxel.)
    P = P(min(ceil((1:h) / scale(d(2))), size(P, 1)), ...
          min(ceil((1:sizes(row, 1)) / scale(d(1))), size(P, 2)), :);
    x0 = (col - 1) * (colw + gap) + floor((colw - sizes(row, 1)) / 2);
    canvas(top0 + (1:h), x0 + (1:sizes(row, 1)), :) = P;
    if row == 1 && col == 1
      firstslice = [x0, top0 + h, scale(d(1)) / vs(d(1))];   % left, bottom, pixels per mm
    end
  end
  centres(row) = top0 + h / 2;
  top0 = top0 + h + rowgap;
end
% The scale bar under the first column, painted into the canvas: a round
% length of about a quarter of the first slice's width, at its pixels per mm.
barmm = nicefloor(0.25 * mm(axes2{1}(1)));
barpx = max(1, round(barmm * firstslice(3)));
canvas = [canvas; ones(foot, cw, 3)];
canvas(ch + (7:10), firstslice(1) + (1:barpx), :) = 0;
bars = intersect([6 7], columns);
width = left + cw + numel(bars) * bar + 10;
height = head + ch + foot;
fig = showfigure(width, height);
ax = axes('units', 'normalized', 'position', [left, 0, cw, ch + foot] ./ [width height width height]);
image(ax, canvas);
axis(ax, 'off');
set(ax, 'xlim', [0.5, cw + 0.5], 'ylim', [0.5, ch + foot + 0.5]);
for col = 1:cols
  text(ax, (col - 1) * (colw + gap) + colw / 2, -6, titles{col}, 'horizontalalignment', 'center', ...
       'verticalalignment', 'bottom', 'fontsize', 10, 'fontweight', 'bold');
end
for row = 1:3
  text(ax, -6, centres(row), S.rows{row}, 'rotation', 90, 'horizontalalignment', 'center', ...
       'verticalalignment', 'bottom', 'fontsize', 10);
end
text(ax, firstslice(1) + barpx + 6, ch + 8.5, sprintf('%g mm', barmm), ...
     'verticalalignment', 'middle', 'fontsize', 9);
% The colour bars of the field's length and the determinant, beside the
% first two rows.
span = [height - head - sum(sizes(1:2, 2)) - rowgap, sum(sizes(1:2, 2)) + rowgap - 16];
maps = {[], [], [], [], [], lengthmap, jacobianmap};
ranges = {[], [], [], [], [], [0 lengthtop], jrange};
labels = {'', '', '', '', '', 'mm', 'det'};
for k = 1:numel(bars)
  colourbar([left + cw + 12 + (k - 1) * bar, span(1), 14, span(2)], [width height], maps{bars(k)}, ...
            ranges{bars(k)}, labels{bars(k)});
end
if ~isempty(S.file)
  showpng(fig, S.file);
  fig = [];
else
  try
    set(fig, 'visible', 'on');
  catch
    % no display: the figure stays invisible and can still be printed
  end
end
end

function checkscan(I, name, n)
if ~(isnumeric(I) || islogical(I))
  error('flowshow:class', 'flowshow: %s must be a numeric or logical array, not %s.', name, class(I));
end
if ~isreal(I)
  error('flowshow:complex', 'flowshow: %s must be real, not complex.', name);
end
if isempty(I)
  error('flowshow:empty', 'flowshow: %s must not be empty.', name);
end
m = size(I);
m(end+1:3) = 1;
if ~isequal(m, n) || n(3) == 1
  error('flowshow:size', 'flowshow: %s must be a 3-D volume of the field''s size (%s, not %s).', ...
        name, sizestr(n), sizestr(size(I)));
end
end

function S = parseoptions(args, n)
p = inputParser();
p.FunctionName = 'flowshow';
p.addParameter('file', '');
p.addParameter('spacing', [1 1 1]);
p.addParameter('at', []);
p.addParameter('overlay', 'edges');
p.addParameter('labels', []);
p.addParameter('marked', []);
p.addParameter('jacobian', []);
p.addParameter('columns', {});
p.addParameter('titles', {});
p.addParameter('rows', {'axial', 'coronal', 'sagittal'});
p.addParameter('movingmax', []);
if mod(numel(args), 2) ~= 0 || ~all(cellfun(@(x) ischar(x) && size(x, 1) == 1, args(1:2:end)))
  error('flowshow:option', 'flowshow: options must come in Name, Value pairs with text names.');
end
try
  p.parse(args{:});
catch err
  error('flowshow:option', 'flowshow: %s', regexprep(err.message, '^flowshow: ', ''));
end
S = p.Results;
value = @(ok, what) ok || error('flowshow:value', 'flowshow: %s', what);
value(ischar(S.file) && (isempty(S.file) || size(S.file, 1) == 1), '''file'' must be a file name or ''''.');
value(isnumeric(S.spacing) && isreal(S.spacing) && numel(S.spacing) == 3 && ...
      all(isfinite(S.spacing(:)) & S.spacing(:) > 0), '''spacing'' must be three positive numbers.');
S.spacing = double(S.spacing(:)');
if isempty(S.at)
  S.at = round((n + 1) / 2);
end
value(isnumeric(S.at) && isreal(S.at) && numel(S.at) == 3 && all(S.at(:)' == round(S.at(:)')) && ...
      all(S.at(:)' >= 1 & S.at(:)' <= n), sprintf('''at'' must be a voxel [r c s] of the %s volume.', sizestr(n)));
S.at = double(S.at(:)');
value(ischar(S.overlay) && any(strcmp(S.overlay, {'edges', 'checkerboard'})), ...
      '''overlay'' must be ''edges'' or ''checkerboard''.');
if ~isempty(S.labels)
  m = size(S.labels);
  m(end+1:3) = 1;
  value((isnumeric(S.labels) || islogical(S.labels)) && isreal(S.labels) && isequal(m, n), ...
        sprintf('''labels'' must be a label map of the field''s size (%s).', sizestr(n)));
  value(all(S.labels(:) >= 0 & S.labels(:) == round(S.labels(:))), ...
        '''labels'' must hold whole numbers from 0 up.');
end
value(isnumeric(S.marked) && all(S.marked(:) >= 1 & S.marked(:) == round(S.marked(:))), ...
      '''marked'' must be label numbers.');
S.marked = double(S.marked(:)');
if ~isempty(S.jacobian)
  m = size(S.jacobian);
  m(end+1:3) = 1;
  value(isnumeric(S.jacobian) && isreal(S.jacobian) && isequal(m, n), ...
        sprintf('''jacobian'' must be of the field''s size (%s).', sizestr(n)));
end
keys = {'fixed', 'moving', 'warped', 'overlay', 'labels', 'length', 'jacobian'};
if ischar(S.columns)
  S.columns = {S.columns};
end
if isempty(S.columns)
  S.columns = keys([1:4, 6:7]);
  if ~isempty(S.labels)
    S.columns = keys;
  end
end
value(iscellstr(S.columns) && all(ismember(S.columns, keys)), ...
      sprintf('''columns'' must name columns among %s.', strjoin(keys, ', ')));
value(~(isempty(S.labels) && any(strcmp(S.columns, 'labels'))), 'the column ''labels'' needs ''labels''.');
value(isempty(S.titles) || (iscellstr(S.titles) && numel(S.titles) == numel(S.columns)), ...
      '''titles'' must hold one text a column drawn.');
value(iscellstr(S.rows) && numel(S.rows) == 3, '''rows'' must hold three texts.');
value(isempty(S.movingmax) || (isnumeric(S.movingmax) && isscalar(S.movingmax) && ...
      isfinite(S.movingmax) && S.movingmax > 0), '''movingmax'' must be a positive number.');
end

function M = marked(L, numbers)
% The label slice L with every label but the given numbers cleared.
M = double(L) .* ismember(L, numbers);
end

function rgb = grey(V, top)
g = min(max(V / top, 0), 1);
rgb = repmat(g, [1 1 3]);
end

function rgb = colourise(V, range, map)
k = round((min(max((V - range(1)) / (range(2) - range(1)), 0), 1)) * (size(map, 1) - 1)) + 1;
rgb = reshape(map(k, :), [size(V), 3]);
end

function rgb = edgesover(F, rgb, vs)
% The edges of the slice F (rows down its first axis, voxels of vs mm) in
% orange over the image rgb: where the gradient magnitude, in intensity per
% mm after a smoothing of one voxel, is a local maximum along its larger
% component and above a fifth of its 99th percentile over the slice.
K = [1 4 6 4 1] / 16;
% (The slice continued by its border values, so that its rim is no edge.)
E = F([1 1 1:end end end], [1 1 1:end end end]);
G = conv2(K, K, E, 'valid');
gy = zeros(size(G));  gx = gy;
gy(2:end-1, :) = (G(3:end, :) - G(1:end-2, :)) / (2 * vs(1));
gx(:, 2:end-1) = (G(:, 3:end) - G(:, 1:end-2)) / (2 * vs(2));
mag = sqrt(gx.^2 + gy.^2);
s = sort(mag(:));
level = 0.2 * s(max(1, round(0.99 * numel(s))));
peak = false(size(mag));
inner = mag(2:end-1, 2:end-1);
along1 = abs(gy(2:end-1, 2:end-1)) >= abs(gx(2:end-1, 2:end-1));
max1 = inner >= mag(1:end-2, 2:end-1) & inner >= mag(3:end, 2:end-1);
max2 = inner >= mag(2:end-1, 1:end-2) & inner >= mag(2:end-1, 3:end);
peak(2:end-1, 2:end-1) = (along1 & max1) | (~along1 & max2);
edge = peak & mag > level & level > 0;
colour = [1 0.55 0];
for c = 1:3
  plane = rgb(:, :, c);
  plane(edge) = colour(c);
  rgb(:, :, c) = plane;
end
end

function rgb = checkerboard(A, B, vs)
% Squares of A and B by turns, about an eighth of the slice's longer side
% (in mm) across, whole voxels each.
side = max(size(A, 1) * vs(1), size(A, 2) * vs(2)) / 8;
[i, j] = ndgrid(1:size(A, 1), 1:size(A, 2));
pick = mod(floor((i - 1) * vs(1) / side) + floor((j - 1) * vs(2) / side), 2) == 1;
rgb = A;
pick = repmat(pick, [1 1 3]);
rgb(pick) = B(pick);
end

function rgb = outlines(F, top, L, palette, rgb, dim)
% The border of every region of L in its colour (the voxels of a region
% with a 4-neighbour outside it), over the image rgb, or over the slice F
% in grey (dimmed by the factor dim) when rgb is empty.
if isempty(rgb)
  rgb = repmat(dim * min(max(F / top, 0), 1), [1 1 3]);
end
L = double(L);
edge = false(size(L));
edge(1:end-1, :) = edge(1:end-1, :) | L(1:end-1, :) ~= L(2:end, :);
edge(2:end, :) = edge(2:end, :) | L(2:end, :) ~= L(1:end-1, :);
edge(:, 1:end-1) = edge(:, 1:end-1) | L(:, 1:end-1) ~= L(:, 2:end);
edge(:, 2:end) = edge(:, 2:end) | L(:, 2:end) ~= L(:, 1:end-1);
edge = edge & L > 0;
for ch = 1:3
  plane = rgb(:, :, ch);
  plane(edge) = palette(L(edge), ch);
  rgb(:, :, ch) = plane;
end
end

function colourbar(box, figsize, map, range, label)
ax = axes('units', 'normalized', 'position', box ./ [figsize figsize]);
image(ax, [0 1], range, reshape(map, [size(map, 1), 1, 3]));
axis(ax, 'xy');
step = niceceil((range(2) - range(1)) / 6);
ticks = step * (ceil(range(1) / step - 1e-9):floor(range(2) / step + 1e-9));
set(ax, 'xtick', [], 'ytick', ticks, 'yaxislocation', 'right', 'fontsize', 9, ...
    'ylim', range, 'xlim', [-0.5 1.5], 'box', 'on');
title(ax, label, 'fontsize', 9);
end

function map = viridismap(k)
% Dark blue through green to yellow: a length reads as brightness.
anchors = [0.267 0.005 0.329; 0.283 0.141 0.458; 0.254 0.265 0.530; 0.207 0.372 0.553;
           0.164 0.471 0.558; 0.128 0.567 0.551; 0.135 0.659 0.518; 0.267 0.749 0.441;
           0.478 0.821 0.318; 0.741 0.873 0.150; 0.993 0.906 0.144];
map = interp1(linspace(0, 1, size(anchors, 1)), anchors, linspace(0, 1, k));
end

function map = divergingmap(k)
% Blue (loss of volume) through white (none) to red (gain).
anchors = [0.02 0.19 0.38; 0.26 0.58 0.76; 0.97 0.97 0.97; 0.84 0.38 0.30; 0.40 0.00 0.05];
map = interp1(linspace(0, 1, size(anchors, 1)), anchors, linspace(0, 1, k));
end

function palette = labelcolours(k)
% Well-separated bright colours for labels 1..k (hues by the golden angle).
h = mod((1:max(k, 1))' * 0.618034, 1);
s = 0.75 + 0.25 * mod((1:max(k, 1))', 2);
palette = hsv2rgb([h, s, ones(size(h))]);
end

function x = niceceil(x)
% x rounded up to 1, 2, 2.5 or 5 times a power of ten.
if ~(x > 0) || ~isfinite(x)
  x = 1;
  return
end
p = 10 ^ floor(log10(x));
steps = [1 2 2.5 5 10] * p;
x = steps(find(steps >= x * (1 - 1e-9), 1));
end

function x = nicefloor(x)
% x rounded down to 1, 2 or 5 times a power of ten.
p = 10 ^ floor(log10(x));
steps = [1 2 5 10] * p;
x = steps(find(steps <= x * (1 + 1e-9), 1, 'last'));
end

function top = robustmax(V)
% The 99.5th percentile of V's values (a display range that a few bright
% voxels do not squash), from a sort: prctile is not core MATLAB.
s = sort(double(V(:)));
top = s(max(1, round(0.995 * numel(s))));
if ~(top > 0)
  top = max(s(end), 1);
end
end

function r = robustrange(V)
s = sort(double(V(:)));
r = [s(max(1, round(0.002 * numel(s)))), s(max(1, round(0.998 * numel(s))))];
end
