function G = subscripttolps(affine)
% SUBSCRIPTTOLPS  The map of a grid's 1-based subscripts to ITK's LPS millimetres.
%
%   G = subscripttolps(AFFINE)
%
%   AFFINE is a NIfTI header's map of 0-based voxel indices to RAS
%   millimetres (NIIREAD's hdr.affine); G takes [r; c; s; 1] to
%   diag([-1 -1 1 1]) * AFFINE * [r-1; c-1; s-1; 1], the point as ITK places
%   it (x to the Left, y Posterior, z Superior).
%
%   See also AFFINEWRITE, AFFINEREAD.

G = diag([-1 -1 1 1]) * affine * [eye(3), -ones(3, 1); 0 0 0 1];
end
