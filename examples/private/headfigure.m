function headfigure(file, S)
% HEADFIGURE  Three orthogonal slices of two registered sessions, to a PNG.
%
%   headfigure(FILE, S) draws one row per slice (along the third, second and
%   first voxel axis: axial, coronal and sagittal for a scan stored as
%   ch2.nii.gz is) through the voxel S.at, and one column each for S.fixed,
%   S.moving, S.moving warped back by the field (S.u, S.v, S.w, in voxels;
%   only the slices drawn are warped), the outlines of the label map
%   S.labels (on the fixed grid) over S.fixed, the field's length in mm and
%   its Jacobian determinant S.jacobian, the last two with a colour bar.
%   S.voxel (mm) sets the aspect of each slice; S.rows names the rows
%   (default: axial, coronal, sagittal), S.labeltitle the fourth column
%   (default: atlas carried back); the regions of S.labels numbered in
%   S.marked, when given, are outlined in black on the determinant.
%   S.columns, when given, names the columns drawn, in their order, among
%   'fixed', 'moving', 'warped', 'labels', 'length' and 'jacobian' (S.jacobian
%   is read only for the last), and S.titles their titles; S.movingtop, the
%   value drawn white in the moving session and the moving warped back
%   (default: the fixed session's), for a moving scan of another contrast.

if ~isfield(S, 'rows')
  S.rows = {'axial', 'coronal', 'sagittal'};
end
if ~isfield(S, 'labeltitle')
  S.labeltitle = 'atlas carried back';
end
if ~isfield(S, 'marked')
  S.marked = [];
end
keys = {'fixed', 'moving', 'warped', 'labels', 'length', 'jacobian'};
if ~isfield(S, 'columns')
  S.columns = keys;
end
[~, columns] = ismember(S.columns, keys);
n = size(S.fixed);
vs = S.voxel;
at = S.at;
% Each slice as (across, up): its two axes, and the fixed volume's range.
cut = {@(V) V(:, :, at(3)), @(V) squeeze(V(:, at(2), :)), @(V) squeeze(V(at(1), :, :))};
axes2 = {[1 2], [1 3], [2 3]};
top = robustmax(S.fixed(1:7:end));
movingtop = top;
if isfield(S, 'movingtop')
  movingtop = S.movingtop;
end
% The field's length, in mm, and the moving session warped back, on the
% three slices only.
lengths = cell(1, 3);
warped = cell(1, 3);
for row = 1:3
  d = axes2{row};
  [a, b] = ndgrid(single(1:n(d(1))), single(1:n(d(2))));
  g = {single(at(1)), single(at(2)), single(at(3))};
  g(d) = {a, b};
  u = cut{row}(S.u);  v = cut{row}(S.v);  w = cut{row}(S.w);
  lengths{row} = sqrt((vs(1) * u).^2 + (vs(2) * v).^2 + (vs(3) * w).^2);
  % Points that leave the volume take the nearest face's value, so that
  % the slice shows no dark rim where the field reaches out of it.
  warped{row} = voxsample(single(S.moving), min(max(g{2} + v, 1), n(2)), ...
                          min(max(g{1} + u, 1), n(1)), min(max(g{3} + w, 1), n(3)));
end
pooled = cellfun(@(x) x(:), lengths, 'UniformOutput', false);
lengthtop = niceceil(robustmax(cat(1, pooled{:})));
jrange = [0 2];
if any(columns == 6)
  spread = max(0.1, niceceil(max(abs(robustrange(S.jacobian(1:7:end)) - 1))));
  jrange = [1 - spread, 1 + spread];
end
titles = {'fixed session', 'moving session', 'moving, warped back', S.labeltitle, ...
          'field length, mm', 'Jacobian determinant'};
titles = titles(columns);
if isfield(S, 'titles')
  titles = S.titles;
end
cols = numel(columns);
lengthmap = viridismap(256);
jacobianmap = divergingmap(256);
palette = labelcolours(max(double(S.labels(:))));

% The columns of slices are laid out on one canvas, at a whole number
% of pixels per mm (each axis at its length in mm), and drawn as one
% image (one axes instead of three per column: gnuplot's time goes by axes).
mm = n .* vs;
scale = max(1, round(220 / max(mm))) * vs;   % pixels per voxel along each axis
gap = 6;  head = 24;  rowgap = 8;  left = 26;  bar = 62;
sizes = zeros(3, 2);
for row = 1:3
  sizes(row, :) = round(n(axes2{row}) .* scale(axes2{row}));
end
colw = max(sizes(:, 1));
cw = cols * colw + (cols - 1) * gap;
ch = sum(sizes(:, 2)) + 2 * rowgap;
canvas = ones(ch, cw, 3);
top0 = 0;
centres = zeros(3, 1);
for row = 1:3
  d = axes2{row};
  F = double(cut{row}(S.fixed)).';
  h = sizes(row, 2);
  for col = 1:cols
    switch columns(col)
      case 1
        P = grey(F, top);
      case 2
        P = grey(double(cut{row}(S.moving)).', movingtop);
      case 3
        P = grey(double(warped{row}).', movingtop);
      case 4
        P = outlines(F, top, cut{row}(S.labels).', palette, [], 0.75);
      case 5
        P = colourise(double(lengths{row}).', [0 lengthtop], lengthmap);
      otherwise
        P = outlines([], [], marked(cut{row}(S.labels), S.marked).', zeros(max([1, S.marked(:)']), 3), ...
                     colourise(double(cut{row}(S.jacobian)).', jrange, jacobianmap), 1);
    end
    % Rows of the canvas run downwards, the slice's second axis upwards.
    P = flipud(P);
    % (Where a voxel is not a whole number of pixels, the last pixel may
    % round past the slice's last voxel.)
    P = P(min(ceil((1:h) / scale(d(2))), size(P, 1)), ...
          min(ceil((1:sizes(row, 1)) / scale(d(1))), size(P, 2)), :);
    x0 = (col - 1) * (colw + gap) + floor((colw - sizes(row, 1)) / 2);
    canvas(top0 + (1:h), x0 + (1:sizes(row, 1)), :) = P;
  end
  centres(row) = top0 + h / 2;
  top0 = top0 + h + rowgap;
end
bars = intersect([5 6], columns);
width = left + cw + numel(bars) * bar + 10;
height = head + ch + 4;
fig = plotfigure(width, height);
ax = axes('units', 'normalized', 'position', [left, height - head - ch, cw, ch] ./ [width height width height]);
image(ax, canvas);
axis(ax, 'off');
set(ax, 'xlim', [0.5, cw + 0.5], 'ylim', [0.5, ch + 0.5]);
for col = 1:cols
  text(ax, (col - 1) * (colw + gap) + colw / 2, -6, titles{col}, 'horizontalalignment', 'center', ...
       'verticalalignment', 'bottom', 'fontsize', 10, 'fontweight', 'bold');
end
for row = 1:3
  text(ax, -6, centres(row), S.rows{row}, 'rotation', 90, 'horizontalalignment', 'center', ...
       'verticalalignment', 'bottom', 'fontsize', 10);
end
% The colour bars of the field's length and the determinant, beside the
% first two rows.
span = [height - head - sum(sizes(1:2, 2)) - rowgap, sum(sizes(1:2, 2)) + rowgap - 16];
maps = {[], [], [], [], lengthmap, jacobianmap};
ranges = {[], [], [], [], [0 lengthtop], jrange};
labels = {'', '', '', '', 'mm', 'det'};
for k = 1:numel(bars)
  colourbar([left + cw + 12 + (k - 1) * bar, span(1), 14, span(2)], [width height], maps{bars(k)}, ...
            ranges{bars(k)}, labels{bars(k)});
end
savepng(fig, file);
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
% x rounded up to 1, 2 or 5 times a power of ten.
if x <= 0
  x = 1;
  return
end
p = 10 ^ floor(log10(x));
steps = [1 2 2.5 5 10] * p;
x = steps(find(steps >= x * (1 - 1e-9), 1));
end

function r = robustrange(V)
s = sort(double(V(:)));
r = [s(max(1, round(0.002 * numel(s)))), s(max(1, round(0.998 * numel(s))))];
end
