function flowwrite(file, u, v, w, hdr)
% FLOWWRITE  Write a displacement field as a NIfTI displacement image for ITK-based tools.
%
%   flowwrite(FILE, u, v, w, HDR)
%
%   Writes the field (u, v, w) of FLOW3D, in voxels of the fixed volume, as
%   the displacement field file that ITK-based tools read (ITK's
%   DisplacementFieldTransform, plastimatch warp --xf, ANTs'
%   antsApplyTransforms): a NIfTI-1 (NIfTI-2 past an extent of 32767) vector image of extents
%   [nx ny nz 1 3], intent code 1007 (vector), float32, on the fixed
%   volume's grid (HDR.affine as sform and qform), whose vector at each
%   voxel is the displacement in millimetres in ITK's LPS frame (x to the
%   Left, y Posterior, z Superior: RAS with x and y negated). A tool applying
%   it maps the fixed point p to p + d(p) in the moving volume, as FLOW3D's
%   field maps (r, c, s) to (r + u, c + v, s + w):
%
%     d_RAS = HDR.affine(1:3, 1:3) * [u; v; w],   d_LPS = diag([-1 -1 1]) * d_RAS
%
%   The file is written under a temporary name in FILE's folder and renamed
%   into place (see NIIWRITE); .nii.gz is compressed.
%
%   Inputs
%     FILE      file name ending in .nii or .nii.gz
%     u, v, w   the field along V's rows, columns and slices, in voxels: real
%               numeric arrays of one size, 2-D or 3-D, finite in single
%               precision (the file holds float32)
%     HDR       the fixed volume's header, a struct with field affine (as
%               NIIREAD returns it). Its axes must be orthogonal: ITK's image
%               geometry holds spacing and a rotation, not a shear.
%
%   Errors (identifiers)
%     flowwrite:file, flowwrite:write   as NIIWRITE's
%     flowwrite:class, flowwrite:complex, flowwrite:empty, flowwrite:size,
%     flowwrite:finite                  a field FLOW3D could not have given
%     flowwrite:header  HDR is not a struct with a valid affine, or the
%                       affine shears its axes
%
%   Example
%     [I1, hdr] = niiread(nibabeldata('anatomical.nii'));
%     I2 = circshift(I1, [1 0 0]);
%     [u, v, w] = flow3d(I1, I2);
%     flowwrite([tempname() '.nii.gz'], u, v, w, hdr);
%
%   See also FLOWREAD, FLOW3D, FLOWWARP, NIIWRITE.

narginchk(5, 5);
file = niifilename(file, 'flowwrite');
n = checkfield('flowwrite', u, v, w);
affine = headeraffine(hdr, 'flowwrite');
M = affine(1:3, 1:3);
G = M' * M;
if norm(G - diag(diag(G)), 'fro') > 1e-5 * norm(G, 'fro')
  error('flowwrite:header', ['flowwrite: HDR.affine shears the voxel axes; ITK-based ' ...
        'readers would take a different geometry.']);
end
% One component at a time, in single: the file holds float32 anyway.
S = single(diag([-1 -1 1]) * M);
u = single(u);  v = single(v);  w = single(w);
blocks = cell(1, 3);
for k = 1:3
  blocks{k} = S(k, 1) * u + S(k, 2) * v + S(k, 3) * w;
end
fields = struct('intent_code', 1007, 'intent_name', 'displacement');
writenii(file, blocks, [n 1 3], 'single', affine, fields, 'flowwrite');
end
