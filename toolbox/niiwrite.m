function niiwrite(file, V, hdr, varargin)
% NIIWRITE  Write a volume and its geometry as a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz).
%
%   niiwrite(FILE, V)
%   niiwrite(FILE, V, HDR)
%   niiwrite(FILE, V, HDR, 'version', N)
%   niiwrite(FILE, V, 'version', N)
%
%   Writes V as a single-file NIfTI image, little-endian, gzip-compressed
%   when FILE ends in .nii.gz: NIfTI-1 when it holds V, NIfTI-2 when an
%   extent of V is above 32767 (NIfTI-1 stores extents in 16 bits) or when
%   asked. The file is written under a temporary name in FILE's folder and
%   renamed into place, so that FILE is never a partial file; an existing
%   FILE is replaced.
%
%   Inputs
%     FILE   file name ending in .nii or .nii.gz, in a folder that exists.
%     V      real numeric or logical array of 1 to 7 dimensions, non-empty.
%            It is stored in its own class (uint8, int8, uint16, int16,
%            uint32, int32, uint64, int64, single, double); logical is
%            stored as uint8. No scaling.
%     HDR    struct with at least the field affine: the 4x4 matrix from
%            0-based voxel indices to scanner millimetres (RAS), as NIIREAD
%            returns it (last row [0 0 0 1]). It becomes the sform and, when
%            it is a rotation and reflection times voxel sizes, the qform too,
%            both with code 1 (scanner) unless HDR has qform_code and
%            sform_code above 0. Optional fields: pixdim (the voxel sizes of
%            axes 4 to 7, e.g. the time between frames, are taken from
%            pixdim(4:end)), descrip (text, up to 79 characters). Other
%            fields (those NIIREAD returns, version among them) are ignored.
%            Without HDR the affine is the identity (1 mm voxels, no offset).
%
%   Options (Name, Value)
%     'version'  1 (NIfTI-1: no extent above 32767; the geometry in single)
%                or 2 (NIfTI-2: 64-bit extents; the geometry in double).
%                Default []: 1 unless V has an extent above 32767, then 2.
%
%   Errors (identifiers)
%     niiwrite:file     FILE is not a name ending in .nii or .nii.gz, or its
%                       folder does not exist
%     niiwrite:class    V is not a real numeric or logical array
%     niiwrite:size     V is empty, has more than 7 dimensions, or has an
%                       extent above 32767 with 'version' 1
%     niiwrite:header   HDR is not a struct with a valid affine
%     niiwrite:option   an option that is not 'version', a name without a
%                       value, or a version other than 1, 2 or []
%     niiwrite:write    the file cannot be written (nothing is left behind;
%                       nor is anything after an interrupt, Ctrl-C)
%
%   Example
%     [V, hdr] = niiread(nibabeldata('anatomical.nii'));
%     file = [tempname() '.nii.gz'];
%     niiwrite(file, V > 3000, hdr);          % a mask on the same grid
%     [M, h2] = niiread(file);  isequal(h2.affine, hdr.affine)   % true
%     niiwrite(file, V, hdr, 'version', 2);   % NIfTI-2, as HCP tools write
%
%   See also NIIREAD, FLOWWRITE.

narginchk(2, Inf);
if nargin >= 3 && (ischar(hdr) || isstring(hdr))
  % niiwrite(FILE, V, Name, Value, ...): no HDR.
  varargin = [{hdr}, varargin];
  hdr = struct('affine', eye(4));
elseif nargin < 3
  hdr = struct('affine', eye(4));
end
file = niifilename(file, 'niiwrite');
version = parseoptions(varargin);
if ~((isnumeric(V) || islogical(V)) && isreal(V))
  error('niiwrite:class', 'niiwrite: V must be a real numeric or logical array, not %s.', ...
        describe(V));
end
if isempty(V) || ndims(V) > 7
  error('niiwrite:size', 'niiwrite: V must be non-empty, with at most 7 dimensions (it is %s).', ...
        sizestr(size(V)));
end
if isequal(version, 1) && any(size(V) > 32767)
  error('niiwrite:size', ['niiwrite: NIfTI-1 holds no extent above 32767 (V is %s); ' ...
        'write it as version 2.'], sizestr(size(V)));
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
writenii(file, {V}, size(V), cls, affine, fields, 'niiwrite', version);
end

function version = parseoptions(args)
% The 'version' option: [] (chosen by V's extents), 1 or 2.
if mod(numel(args), 2) ~= 0
  error('niiwrite:option', 'niiwrite: the options come in Name, Value pairs.');
end
parser = inputParser();
parser.FunctionName = 'niiwrite';
parser.addParameter('version', []);
try
  parser.parse(args{:});
catch err
  % The parser's own message, once prefixed with the function's name.
  error('niiwrite:option', 'niiwrite: %s', regexprep(err.message, '^niiwrite: *', ''));
end
version = parser.Results.version;
if ~(isempty(version) || (isnumeric(version) && isscalar(version) && any(version == [1 2])))
  error('niiwrite:option', 'niiwrite: ''version'' must be 1, 2 or [] (NIfTI-1 where it holds V).');
end
version = double(version);
end

function s = describe(V)
if isnumeric(V)
  s = sprintf('a complex %s array', class(V));
else
  s = sprintf('a %s', class(V));
end
end
