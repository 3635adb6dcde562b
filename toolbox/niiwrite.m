function niiwrite(file, V, hdr)
% NIIWRITE  Write a volume and its geometry as a NIfTI-1 file (.nii or .nii.gz).
%
%   niiwrite(FILE, V)
%   niiwrite(FILE, V, HDR)
%
%   Writes V as a single-file NIfTI-1 image, little-endian, gzip-compressed
%   when FILE ends in .nii.gz. The file is written under a temporary name in
%   FILE's folder and renamed into place, so that FILE is never a partial
%   file; an existing FILE is replaced.
%
%   Inputs
%     FILE   file name ending in .nii or .nii.gz, in a folder that exists.
%     V      real numeric or logical array of 1 to 7 dimensions, non-empty,
%            no extent above 32767. It is stored in its own class (uint8,
%            int8, uint16, int16, uint32, int32, uint64, int64, single,
%            double); logical is stored as uint8. No scaling.
%     HDR    struct with at least the field affine: the 4x4 matrix from
%            0-based voxel indices to scanner millimetres (RAS), as NIIREAD
%            returns it (last row [0 0 0 1]). It becomes the sform and, when
%            it is a rotation and reflection times voxel sizes, the qform too,
%            both with code 1 (scanner) unless HDR has qform_code and
%            sform_code above 0. Optional fields: pixdim (the voxel sizes of
%            axes 4 to 7, e.g. the time between frames, are taken from
%            pixdim(4:end)), descrip (text, up to 79 characters). Other
%            fields (those NIIREAD returns) are ignored. Without HDR the
%            affine is the identity (1 mm voxels, no offset).
%
%   Errors (identifiers)
%     niiwrite:file     FILE is not a name ending in .nii or .nii.gz, or its
%                       folder does not exist
%     niiwrite:class    V is not a real numeric or logical array
%     niiwrite:size     V is empty, has more than 7 dimensions or an extent
%                       above 32767
%     niiwrite:header   HDR is not a struct with a valid affine
%     niiwrite:write    the file cannot be written (nothing is left behind)
%
%   Example
%     [V, hdr] = niiread(nibabeldata('anatomical.nii'));
%     file = [tempname() '.nii.gz'];
%     niiwrite(file, V > 3000, hdr);          % a mask on the same grid
%     [M, h2] = niiread(file);  isequal(h2.affine, hdr.affine)   % true
%
%   See also NIIREAD, FLOWWRITE.

narginchk(2, 3);
file = niifilename(file, 'niiwrite');
if ~((isnumeric(V) || islogical(V)) && isreal(V))
  error('niiwrite:class', 'niiwrite: V must be a real numeric or logical array, not %s.', ...
        describe(V));
end
if isempty(V) || ndims(V) > 7 || any(size(V) > 32767)
  error('niiwrite:size', ['niiwrite: V must be non-empty, with at most 7 dimensions ' ...
        'and no extent above 32767 (it is %s).'], sprintf('%dx', size(V)));
end
if nargin < 3
  hdr = struct('affine', eye(4));
end
affine = headeraffine(hdr, 'niiwrite');
fields = struct();
for name = {'pixdim', 'descrip', 'qform_code', 'sform_code'}
  if isfield(hdr, name{1})
    fields.(name{1}) = hdr.(name{1});
  end
end
if isfield(fields, 'pixdim') && ~(isnumeric(fields.pixdim) && isreal(fields.pixdim))
  error('niiwrite:header', 'niiwrite: HDR.pixdim must be a real numeric vector.');
end
if isfield(fields, 'descrip') && ~ischar(fields.descrip)
  error('niiwrite:header', 'niiwrite: HDR.descrip must be text.');
end
for name = {'qform_code', 'sform_code'}
  if isfield(fields, name{1})
    c = fields.(name{1});
    if isnumeric(c) && isscalar(c) && c > 0 && c <= 4 && c == round(c)
      fields.(name{1}) = double(c);
    else
      fields = rmfield(fields, name{1});
    end
  end
end
cls = class(V);
if islogical(V)
  cls = 'uint8';
end
writenii(file, {V}, size(V), cls, affine, fields, 'niiwrite');
end

function s = describe(V)
if isnumeric(V)
  s = sprintf('a complex %s array', class(V));
else
  s = sprintf('a %s', class(V));
end
end
