function n = checkfield(caller, u, v, w)
% CHECKFIELD  Check a displacement field (u, v, w) as FLOW3D returns it.
%
%   N = checkfield(CALLER, U, V, W)
%
%   U, V and W must be real numeric arrays of one size, 2-D (one slice) or
%   3-D, non-empty, finite in single precision (the work is done in single,
%   where a double beyond 3.4e38 is Inf), with fewer than 2^31 elements and
%   no extent above 2^24 (what VOXSAMPLE indexes). N is that size as three
%   extents. Raises CALLER:class, CALLER:complex, CALLER:empty, CALLER:size
%   or CALLER:finite.

names = {'u', 'v', 'w'};
parts = {u, v, w};
for k = 1:3
  checkarg(caller, names{k}, parts{k}, 'numeric', 'real', 'nonempty');
end
n = size(u);
if ~isequal(size(v), n) || ~isequal(size(w), n)
  error([caller ':size'], '%s: u, v and w must have the same size (%s, %s and %s).', caller, ...
        sizestr(size(u)), sizestr(size(v)), sizestr(size(w)));
end
if numel(n) > 3
  error([caller ':size'], '%s: the field must be 2-D or 3-D, not %s.', caller, sizestr(n));
end
if prod(n) >= 2^31 || any(n > 2^24)
  error([caller ':size'], ['%s: the field must have fewer than 2^31 elements and no ' ...
        'extent above 2^24 (it is %s).'], caller, sizestr(n));
end
for k = 1:3
  checkarg(caller, names{k}, parts{k}, 'finite single');
end
n(end+1:3) = 1;
end
