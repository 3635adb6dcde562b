function [u, v, w, hdr] = flowread(file)
% FLOWREAD  Read a NIfTI displacement field into voxels.
%
%   [u, v, w] = flowread(FILE)
%   [u, v, w, HDR] = flowread(FILE)
%
%   Reads a NIfTI-1 or NIfTI-2 vector image of extents [nx ny nz 1 3] (intent code
%   1007, vector, or 1006, displacement vector) whose vectors are
%   displacements in millimetres in ITK's LPS frame, as FLOWWRITE, ITK,
%   ANTs and plastimatch write them, and turns them into FLOW3D's field in
%   voxels of the file's grid: [u; v; w] = A \ (diag([-1 -1 1]) * d_LPS)
%   with A = HDR.affine(1:3, 1:3).
%
%   Outputs
%     u, v, w   single arrays of size [nx ny nz]: the displacement along
%               rows, columns and slices, in voxels
%     HDR       the grid's header as NIIREAD gives it (affine, pixdim, ...),
%               with dim and pixdim of the three spatial axes, so that it
%               serves NIIWRITE and FLOWWRITE for that grid
%
%   Errors (identifiers)
%     niiread:*       the file cannot be read as NIfTI (see NIIREAD)
%     flowread:format the file is not a 3-component displacement field
%
%   Example
%     file = [tempname() '.nii'];
%     hdr = struct('affine', [diag([2 2 3]), [-20; -30; 10]; 0 0 0 1]);
%     flowwrite(file, ones(4, 5, 6), zeros(4, 5, 6), zeros(4, 5, 6), hdr);
%     [u, v, w] = flowread(file);  u(1)     % 1
%     delete(file);
%
%   See also FLOWWRITE, NIIREAD.

[D, hdr] = niiread(file);
n = size(D);
n(end+1:5) = 1;
if ~any(hdr.intent_code == [1006 1007]) || numel(n) ~= 5 || n(4) ~= 1 || n(5) ~= 3
  error('flowread:format', ['flowread: %s is not a displacement field (a vector image of ' ...
        'extents [nx ny nz 1 3] with intent 1007 or 1006; it has extents %s, intent %d).'], ...
        file, sprintf('%d ', size(D)), hdr.intent_code);
end
M = hdr.affine(1:3, 1:3);
if rcond(M) < 1e-6
  error('flowread:format', 'flowread: %s has a singular voxel-to-millimetre affine.', file);
end
% Voxels from LPS millimetres, one component at a time.
T = single(inv(diag([-1 -1 1]) * M));
D = single(D);
parts = cell(1, 3);
for k = 1:3
  parts{k} = T(k, 1) * D(:, :, :, 1, 1) + T(k, 2) * D(:, :, :, 1, 2) + T(k, 3) * D(:, :, :, 1, 3);
end
[u, v, w] = parts{:};
hdr.dim = n(1:3);
hdr.pixdim = hdr.pixdim(1:3);
end
