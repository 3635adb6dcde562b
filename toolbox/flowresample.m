function [W, inside] = flowresample(V, hdr, ref, method)
% FLOWRESAMPLE  Resample a volume onto the voxel grid of another header, through both affines.
%
%   W = flowresample(V, hdr, ref)
%   W = flowresample(V, hdr, ref, 'linear')
%   W = flowresample(V, hdr, ref, 'nearest')
%   [W, inside] = flowresample(...)
%
%   Carries the volume V, whose header hdr places its voxels in scanner
%   coordinates (as NIIREAD gives them), onto the grid of the header ref:
%   ref.dim extents, placed by ref.affine. The voxel x of ref (0-based
%   indices) samples V at the point inv(hdr.affine) * ref.affine * [x; 1]
%   (0-based; V(r, c, s) sits at r - 1, c - 1, s - 1). Scans of one head on
%   different grids (another voxel size, field of view or orientation) thus
%   come onto one grid, e.g. before FLOW3D; W is written with ref's geometry
%   (niiwrite(file, W, ref)).
%
%   'linear' (default) interpolates trilinearly, every operation in single
%   (FLOWLEVEL, as VOXSAMPLE samples); W is single. 'nearest' takes the
%   value of the nearest voxel, for label maps and masks: W has V's class and
%   holds only values of V (and the fill 0); halfway rounds up. A point is
%   outside as FLOWWARP says it (for 'linear' a coordinate below 1 or above
%   the extent, 1-based; for 'nearest' more than half a voxel beyond the
%   outer centres); outside, W is 0 (false for a logical V).
%
%   Inputs
%     V        real numeric or logical array: the volume (2-D for one
%              slice, 3-D, or 4-D: each volume of a series the same way)
%     hdr      a struct with affine, the 4x4 map of V's 0-based voxel
%              indices to scanner mm, last row [0 0 0 1] (its other
%              fields are not read)
%     ref      a struct with affine and dim: the target grid's extents
%              (the first three are taken; 1 for those missing)
%     method   'linear' or 'nearest'
%
%   Outputs
%     W        ref.dim(1:3) (by V's further dimensions)
%     inside   logical, ref.dim(1:3): the target voxels whose point lies
%              inside V by the method's rule, where W holds V's values and
%              not the fill (the voxels a scan of a smaller field of view,
%              or of thick slices, covers: FLOW3D's 'mask' for it)
%
%   Memory: W, a single copy of V ('linear'), and for 'nearest' coordinates
%   of about a million voxels at a time; inside, one more volume of V's
%   extents and one of the target's in single ('linear') while it is made.
%
%   Errors (identifiers)
%     flowresample:class    V is not numeric or logical
%     flowresample:complex  V is complex
%     flowresample:empty    V is empty
%     flowresample:header   hdr or ref without a finite 4x4 affine whose
%                           last row is [0 0 0 1] (hdr's invertible), ref
%                           without whole positive dim, or grids so far
%                           apart in scale that the map between them
%                           overflows
%     flowresample:size     V, or the target grid, of 2^31 elements or more
%                           or an extent above 2^24
%     flowresample:method   method is not 'linear' or 'nearest'
%
%   Example
%     V = reshape(single(1:24), 2, 3, 4);
%     hdr = struct('affine', diag([2 2 2 1]));      % voxels of 2 mm
%     ref = struct('affine', eye(4), 'dim', [4 5 7]);  % 1 mm, same origin
%     W = flowresample(V, hdr, ref);                % W(3, 3, 5) is V(2, 2, 3)
%
%     [~, inside] = flowresample(V, hdr, ref);      % false in row 4 only: 3 mm
%                                                   % lies beyond V's last row
%
%   See also NIIREAD, NIIWRITE, FLOWWARP, FLOW3D, REGISTERSESSIONS.

narginchk(3, 4);
if nargin < 4
  method = 'linear';
end
nearest = samplingargs('flowresample', 'V', V, method);
A = checkaffine(hdr, 'hdr');
B = checkaffine(ref, 'ref');
if ~(isfield(ref, 'dim') && isnumeric(ref.dim) && isreal(ref.dim) && ~isempty(ref.dim) && ...
     all(ref.dim(:) >= 1 & ref.dim(:) == round(ref.dim(:))))
  error('flowresample:header', 'flowresample: ref.dim must hold the target''s extents, whole and positive.');
end
if rcond(A(1:3, 1:3)) < 1e-12
  error('flowresample:header', 'flowresample: hdr.affine must be invertible.');
end
m = double(ref.dim(:)');
m = [m(1:min(3, end)), ones(1, 3 - min(3, numel(m)))];
n = size(V);
n(end+1:3) = 1;
frames = prod(n(4:end));
if prod(n(1:3)) >= 2^31 || any(n(1:3) > 2^24) || prod(m) >= 2^31 || any(m > 2^24)
  error('flowresample:size', ['flowresample: V and the target grid must have fewer than ' ...
        '2^31 voxels and no extent above 2^24 (%s and %s).'], sizestr(n), sizestr(m));
end

% The map of the target's 1-based subscripts x to V's: M*(x - 1) + 1, with
% M = inv(hdr.affine) * ref.affine.
M = A \ B;
T = [M(1:3, 1:3), M(1:3, 4) + 1 - sum(M(1:3, 1:3), 2)];
if ~all(isfinite(T(:)))
  error('flowresample:header', ['flowresample: the map from ref''s voxels to hdr''s ' ...
        '(inv(hdr.affine) * ref.affine) is not finite.']);
end
% The module takes maps whose entries lie within 1e9; grids farther apart
% (tiny voxels far off, a grid 1e10 mm away) are sampled here, the points
% rounded to single from the same sums in double, with the same bits.
far = any(abs(T(:)) > 1e9);
if ~nearest && far && n(3) == 1
  V = cat(3, V, V);   % VOXSAMPLE needs a third dimension (slice 1 reads only itself)
end
if nearest
  W = zerosof([m, n(4:end)], V);
else
  W = zeros([m, n(4:end)], 'single');
end
for f = 1:frames
  if nearest
    W(:, :, :, f) = nearestof(V(:, :, :, f), T, m);
  elseif far
    W(:, :, :, f) = linearof(single(V(:, :, :, f)), T, m);
  else
    W(:, :, :, f) = flowlevel('resample', single(V(:, :, :, f)), 'map', T, 'size', m, ...
                              'threads', 0);
  end
end
if nargout > 1
  % The points inside: where a volume of ones samples above the fill, by
  % the same sampler (its weights are positive and sum to 1 inside).
  O = ones(size(V, 1), size(V, 2), size(V, 3), 'single');
  if nearest
    inside = nearestof(O ~= 0, T, m);
  elseif far
    inside = linearof(O, T, m) > 0;
  else
    inside = flowlevel('resample', O, 'map', T, 'size', m, 'threads', 0) > 0;
  end
end
end

function A = checkaffine(h, name)
if ~(isstruct(h) && isscalar(h) && isfield(h, 'affine') && isnumeric(h.affine) && ...
     isreal(h.affine) && isequal(size(h.affine), [4 4]) && all(isfinite(h.affine(:))))
  error('flowresample:header', 'flowresample: %s must be a struct with a finite 4x4 affine.', name);
end
A = double(h.affine);
if ~isequal(A(4, :), [0 0 0 1])
  error('flowresample:header', 'flowresample: the last row of %s.affine must be [0 0 0 1].', name);
end
end

function J = linearof(V, T, m)
% V sampled trilinearly at the target points, slabs of about 2^20 voxels:
% each point's coordinates summed in double as the module sums them, then
% rounded to single.
J = zeros(m, 'single');
step = max(1, floor(2^20 / (m(1) * m(2))));
[R, C] = ndgrid(1:m(1), 1:m(2));
for k1 = 1:step:m(3)
  k = k1:min(k1 + step - 1, m(3));
  S = repmat(reshape(k, 1, 1, []), m(1), m(2));
  RR = repmat(R, 1, 1, numel(k));
  CC = repmat(C, 1, 1, numel(k));
  J(:, :, k) = voxsample(V, single(T(2, 1) * RR + T(2, 2) * CC + (T(2, 3) * S + T(2, 4))), ...
                         single(T(1, 1) * RR + T(1, 2) * CC + (T(1, 3) * S + T(1, 4))), ...
                         single(T(3, 1) * RR + T(3, 2) * CC + (T(3, 3) * S + T(3, 4))));
end
end

function J = nearestof(V, T, m)
% The nearest voxel of V to each target point, slabs of about 2^20 voxels.
J = zerosof(m, V);
step = max(1, floor(2^20 / (m(1) * m(2))));
[R, C] = ndgrid(1:m(1), 1:m(2));
for k1 = 1:step:m(3)
  k = k1:min(k1 + step - 1, m(3));
  S = repmat(reshape(k, 1, 1, []), m(1), m(2));
  RR = repmat(R, 1, 1, numel(k));
  CC = repmat(C, 1, 1, numel(k));
  J(:, :, k) = nearestvoxel(V, T(1, 1) * RR + T(1, 2) * CC + T(1, 3) * S + T(1, 4), ...
                           T(2, 1) * RR + T(2, 2) * CC + T(2, 3) * S + T(2, 4), ...
                           T(3, 1) * RR + T(3, 2) * CC + T(3, 3) * S + T(3, 4));
end
end
