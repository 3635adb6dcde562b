function A = headeraffine(hdr, caller)
% HEADERAFFINE  The voxel-to-millimetre affine of a header struct, checked.
%
%   A = headeraffine(HDR, CALLER)
%
%   HDR must be a struct with a field affine: a real, finite 4x4 matrix
%   whose last row is [0 0 0 1] and whose 3x3 part is invertible (each
%   voxel axis has a length and a direction). Raises CALLER:header
%   otherwise. A is that matrix in double.

if ~(isstruct(hdr) && isscalar(hdr) && isfield(hdr, 'affine'))
  error([caller ':header'], '%s: HDR must be a struct with a field affine.', caller);
end
A = hdr.affine;
if ~(isnumeric(A) && isreal(A) && isequal(size(A), [4 4]) && all(isfinite(A(:))))
  error([caller ':header'], '%s: HDR.affine must be a real, finite 4x4 matrix.', caller);
end
A = double(A);
if ~isequal(A(4, :), [0 0 0 1])
  error([caller ':header'], '%s: the last row of HDR.affine must be [0 0 0 1].', caller);
end
M = A(1:3, 1:3);
if rcond(M) < 1e-6
  error([caller ':header'], '%s: HDR.affine must map the voxel axes to independent directions (its 3x3 part is singular).', caller);
end
end
