function J = flowwarp(I, u, v, w, method)
% FLOWWARP  Warp a volume or a label map by a displacement field of FLOW3D.
%
%   J = flowwarp(I, u, v, w)
%   J = flowwarp(I, u, v, w, 'linear')
%   J = flowwarp(I, u, v, w, 'nearest')
%
%   Samples I at the points the field (u, v, w) carries each voxel to, in
%   FLOW3D's convention: J(r, c, s) = I(r + u, c + v, s + w). So when
%   [u, v, w] = flow3d(I1, I2), flowwarp(I2, u, v, w) matches I1, and any
%   other volume on I2's grid (another contrast, a segmentation of I2) is
%   carried onto I1's grid the same way.
%
%   'linear' (default) interpolates trilinearly with VOXSAMPLE; J is single.
%   'nearest' takes the value of the nearest voxel, for label maps and masks:
%   J has I's class and holds only values of I (and the fill value); a
%   coordinate halfway between two voxels rounds up.
%   A point is outside when it leaves the volume: for 'linear' a coordinate
%   below 1 or above the extent, as VOXSAMPLE counts it; for 'nearest' when
%   no voxel is nearest to it (a coordinate below 0.5, or at or above the
%   extent + 0.5: each voxel stands for the unit cube around its centre, as
%   in ITK's nearest-neighbour interpolation). Outside, J is 0 (false for a
%   logical I).
%
%   Inputs
%     I         real numeric or logical array, 2-D (one slice) or 3-D, of
%               the field's size; any values (NaN and Inf are sampled as
%               they are)
%     u, v, w   the field along rows, columns and slices, in voxels: real
%               numeric arrays of one size, finite in single precision
%               (the points are single; w is 0 for 2-D)
%     method    'linear' or 'nearest'
%
%   Memory: J, a single copy of I ('linear'), and coordinates for about a
%   million voxels at a time.
%
%   Errors (identifiers)
%     flowwarp:class    I or a field part is not numeric (or logical, for I)
%     flowwarp:complex  I or a field part is complex
%     flowwarp:empty    I or a field part is empty
%     flowwarp:size     parts of different sizes, more than 3 dimensions, or
%                       too large for VOXSAMPLE (2^31 elements, an extent
%                       above 2^24)
%     flowwarp:finite   the field holds NaN or Inf, or a value beyond
%                       single precision (3.4e38)
%     flowwarp:method   method is not 'linear' or 'nearest'
%
%   Example
%     [r, c, s] = ndgrid(1:40, 1:48, 1:32);
%     I1 = sin(r / 3) .* cos(c / 4) + sin(s / 5 + r / 7);
%     I2 = sin((r - 0.6) / 3) .* cos((c + 0.4) / 4) + sin(s / 5 + (r - 0.6) / 7);
%     [u, v, w] = flow3d(I1, I2);
%     J = flowwarp(I2, u, v, w);                    % close to I1
%     L = flowwarp(uint8(I2 > 0.5), u, v, w, 'nearest');   % a mask carried along
%
%   See also FLOW3D, FLOWJACOBIAN, VOXSAMPLE.

narginchk(4, 5);
if nargin < 5
  method = 'linear';
end
nearest = samplingargs('flowwarp', 'I', I, method);
n = checkfield('flowwarp', u, v, w);
m = size(I);
m(end+1:3) = 1;
if ~isequal(m, n)
  error('flowwarp:size', 'flowwarp: I must have the size of the field (%s, not %s).', ...
        sizestr(n), sizestr(size(I)));
end

if nearest
  J = zerosof(size(I), I);
else
  J = zeros(size(I), 'single');
  V = single(I);
  if n(3) == 1
    % VOXSAMPLE needs a third dimension: a copy of the one slice (the
    % points stay on slice 1, which reads only it).
    V = cat(3, V, V);
  end
end
% Slabs of whole slices, about 2^20 voxels each, so that the coordinates
% never take more than a few megabytes.
step = max(1, floor(2^20 / (n(1) * n(2))));
[R, C] = ndgrid(single(1:n(1)), single(1:n(2)));
for k1 = 1:step:n(3)
  k = k1:min(k1 + step - 1, n(3));
  S = repmat(reshape(single(k), 1, 1, []), n(1), n(2));
  rr = repmat(R, 1, 1, numel(k)) + single(u(:, :, k));
  cc = repmat(C, 1, 1, numel(k)) + single(v(:, :, k));
  ss = S + single(w(:, :, k));
  if nearest
    J(:, :, k) = nearestvoxel(I, rr, cc, ss);
  else
    J(:, :, k) = voxsample(V, cc, rr, ss);
  end
end
end

% Tests (Octave: test flowwarp). The comparison with plastimatch is in the
% Octave suites of the source tree.

%!shared I, n
%! n = [9 11 7];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! I = r.^2 + 3 * c - 5 * s + r .* s;

%!test
%! % A whole-voxel shift moves the values along each axis in the stated
%! % direction, J(x) = I(x + d), 0 where x + d leaves the volume.
%! z = zeros (n);
%! d = {z, z, z};
%! for axis = 1:3
%!   e = d;  e{axis}(:) = 2;
%!   idx = {1:n(1), 1:n(2), 1:n(3)};  idx{axis} = 1:n(axis) - 2;
%!   jdx = idx;  jdx{axis} = 3:n(axis);
%!   out = idx;  out{axis} = n(axis) - 1:n(axis);
%!   for method = {"linear", "nearest"}
%!     J = flowwarp (I, e{:}, method{1});
%!     assert (J(idx{:}), cast (I(jdx{:}), class (J)));
%!     assert (all (J(out{:})(:) == 0));
%!   end
%! end

%!test
%! % Linear: the trilinear value between voxels, as voxsample gives it.
%! u = 0.25 * ones (n);  v = -0.5 * ones (n);  w = 0.3 * ones (n);
%! J = flowwarp (I, u, v, w);
%! assert (class (J), "single");
%! [r, c, s] = ndgrid (single (1:n(1)), single (1:n(2)), single (1:n(3)));
%! assert (J, voxsample (single (I), c + v, r + u, s + w));
%! % A 2-D image (one slice) works too; w is 0 there.
%! z = zeros (n(1:2));
%! J = flowwarp (I(:, :, 1), z + 0.5, z, z);
%! assert (J(1:end-1, :), single (I(1:end-1, :, 1) + I(2:end, :, 1)) / 2);

%!test
%! % Nearest: the input's class, only its values (and the fill 0), for any
%! % class; a fraction below or above one half goes to the nearer voxel, a
%! % half up; a point is inside within half a voxel of the outer centres.
%! L = reshape (mod ((1:prod (n)) * 7, 5) + 3, n);
%! u = 0.4 * ones (n);  v = -0.6 * ones (n);  w = 0.5 * ones (n);
%! for cls = {"uint8", "int16", "uint32", "int64", "single", "double", "logical"}
%!   Lc = cast (L > 4, "logical");
%!   if (! strcmp (cls{1}, "logical"))
%!     Lc = cast (L, cls{1});
%!   end
%!   J = flowwarp (Lc, u, v, w, "nearest");
%!   assert (class (J), cls{1});
%!   assert (all (ismember (J(:), [Lc(:); 0])));
%!   assert (J(:, 2:end, 1:end-1), Lc(:, 1:end-1, 2:end));
%!   assert (all (J(:, 1, :)(:) == 0) && all (J(:, :, end)(:) == 0));
%! end

%!test
%! % A volume of many slabs (about 2^20 voxels each) comes out as one call
%! % on the whole volume would give it.
%! m = [128 128 70];
%! V = reshape (single (mod (1:prod (m), 251)), m);
%! u = 0.3 * ones (m, "single");  v = u;  w = -u;
%! [r, c, s] = ndgrid (single (1:m(1)), single (1:m(2)), single (1:m(3)));
%! assert (flowwarp (V, u, v, w), voxsample (V, c + v, r + u, s + w));

%!error id=flowwarp:method flowwarp (I, I, I, I, "cubic")
%!error id=flowwarp:class  flowwarp ({I}, I, I, I)
%!error id=flowwarp:class  flowwarp (I, I, I, true (n))
%!error id=flowwarp:complex flowwarp (I * 1i, I, I, I)
%!error id=flowwarp:empty  flowwarp ([], I, I, I)
%!error id=flowwarp:size   flowwarp (I(:, :, 1:6), I, I, I)
%!error id=flowwarp:size   flowwarp (I, I, I, I(:, :, 1:6))
%!error id=flowwarp:finite flowwarp (I, I, setfield (I, {3}, NaN), I)
%!error id=flowwarp:finite flowwarp (I, I, setfield (I, {3}, 1e39), I)   % Inf in single
