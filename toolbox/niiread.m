function [V, hdr] = niiread(file)
% NIIREAD  Read a NIfTI-1 or NIfTI-2 volume (.nii or .nii.gz) and its geometry.
%
%   V = niiread(FILE)
%   [V, HDR] = niiread(FILE)
%
%   FILE is a single-file NIfTI image: NIfTI-1 ('n+1', a 348-byte header) or
%   NIfTI-2 ('n+2', a 540-byte header with 64-bit extents, as HCP data and
%   any volume with an extent above 32767 have), uncompressed (.nii) or
%   gzip-compressed (.nii.gz, unpacked into a temporary folder that is
%   removed afterwards). Either byte order is read; the version is told by
%   the header's size.
%
%   V has the image's dimensions, first index first. When the header scales
%   the data (scl_slope finite and not 0, and not slope 1 with intercept 0),
%   V is the double array V = slope * stored + intercept; otherwise V keeps
%   the stored class (uint8, int16, int32, single, double, int8, uint16,
%   uint32, int64, uint64).
%
%   HDR is a struct:
%     affine      4x4 double: from 0-based voxel indices (i, j, k, 1), i along
%                 V's first dimension, to scanner coordinates in millimetres
%                 (x to the Right, y Anterior, z Superior), as the header
%                 defines it: the sform when sform_code > 0, else the qform
%                 (quaternion, offset and voxel sizes) when qform_code > 0,
%                 else the voxel sizes alone (diag(pixdim(1:3)), no offset).
%                 The voxel V(r, c, s) lies at affine * [r-1; c-1; s-1; 1].
%     pixdim      voxel size of each axis, in the header's units (mm, and
%                 seconds for time)
%     dim         the extents
%     datatype, bitpix, vox_offset, scl_slope, scl_inter, intent_code,
%     qform_code, sform_code, endian ('l' or 'b'), descrip
%     version     1 for NIfTI-1, 2 for NIfTI-2
%   The fields are the same for both versions (NIfTI-2 holds the voxel
%   sizes, scaling and transforms in double, NIfTI-1 in single).
%
%   Errors: niiread:open (the file cannot be read), niiread:format (not a
%   single-file NIfTI-1 or NIfTI-2 image, or an invalid header: among them
%   extents no array holds, a valid scl_slope with an scl_inter that is not
%   finite, or a transform in use, sform or qform with its pixdim, that is
%   not finite),
%   niiread:datatype (complex, RGB or another class not listed above),
%   niiread:truncated (the file holds fewer voxels than the header promises;
%   checked before any memory is taken for them).
%
%   Examples (with Debian's python3-nibabel installed):
%     [V, hdr] = niiread(nibabeldata('anatomical.nii'));
%     size(V), hdr.pixdim, hdr.affine
%     [V, hdr] = niiread(nibabeldata('example_nifti2.nii.gz'));
%     hdr.version                                % 2
%
%   See also NIIWRITE, FLOWREAD, FLOWWRITE.

if ~ischar(file) || isempty(file) || size(file, 1) ~= 1
  error('niiread:open', 'niiread: FILE must be a file name');
end
if numel(file) > 3 && strcmpi(file(end-2:end), '.gz')
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() removefolder(folder));
  [V, hdr] = readfile(unpack(file, folder), file);
else
  [V, hdr] = readfile(file, file);
end
end

function [V, hdr] = readfile(file, shown)
% The header begins with its size in the file's own byte order: 348 for
% NIfTI-1, 540 for NIfTI-2. Past that the two differ only in where and how
% wide their fields are (see NIILAYOUT).
fid = -1;
for order = 'lb'
  fid = fopen(file, 'r', order);
  if fid < 0
    error('niiread:open', 'niiread: cannot open %s', shown);
  end
  sizeof_hdr = fread(fid, 1, 'int32');
  version = find([isequal(sizeof_hdr, 348), isequal(sizeof_hdr, 540)]);
  if ~isempty(version)
    break
  end
  fclose(fid);
  fid = -1;
end
if fid < 0
  error('niiread:format', 'niiread: %s is not a NIfTI-1 or NIfTI-2 file', shown);
end
closer = onCleanup(@() fclose(fid));
layout = niilayout(version);
if fseek(fid, 0, 'eof') ~= 0
  error('niiread:open', 'niiread: cannot read %s', shown);
end
filesize = ftell(fid);
if filesize < layout.sizeof_hdr
  error('niiread:format', 'niiread: %s is not a single-file NIfTI-%d image', shown, version);
end
h = struct();
names = fieldnames(layout.fields);
for f = 1:numel(names)
  at = layout.fields.(names{f});
  fseek(fid, at.offset, 'bof');
  h.(names{f}) = fread(fid, [1 at.count], at.precision);
end
if ~isequal(h.magic, layout.magic)
  error('niiread:format', 'niiread: %s is not a single-file NIfTI-%d image', shown, version);
end
dim = h.dim;
datatype = h.datatype;
bitpix = h.bitpix;
vox_offset = h.vox_offset;
if dim(1) < 1 || dim(1) > 7 || any(dim(2:dim(1)+1) < 0) ...
    || ~(vox_offset >= layout.dataoffset) || vox_offset ~= round(vox_offset)
  error('niiread:format', 'niiread: %s has an invalid header', shown);
end

% NIfTI datatype codes and their classes (the same in both versions).
typecodes = [2 4 8 16 64 256 512 768 1024 1280];
classes = {'uint8', 'int16', 'int32', 'single', 'double', ...
           'int8', 'uint16', 'uint32', 'int64', 'uint64'};
bits = [8 16 32 32 64 8 16 32 64 64];
k = find(typecodes == datatype);
if isempty(k) || bitpix ~= bits(k)
  error('niiread:datatype', 'niiread: %s has datatype %d (%d bits), which is not read here', ...
        shown, datatype, bitpix);
end
precision = classes{k};
if strcmp(precision, 'single')
  precision = 'float32';
elseif strcmp(precision, 'double')
  precision = 'float64';
end

% The file must hold what the header promises before anything is allocated
% for it: a header may claim any extents, and its offset may lie anywhere.
sz = dim(2:dim(1)+1);
n = prod(sz);
bytes = bits(k) / 8;
if vox_offset > filesize
  error('niiread:truncated', 'niiread: %s ends at byte %d, before its data offset %d', ...
        shown, filesize, vox_offset);
end
available = floor((filesize - vox_offset) / bytes);
if available < n
  error('niiread:truncated', 'niiread: %s holds %d of its %d voxels', shown, available, n);
end
% An array's extents must be whole in double and their product (a zero
% extent aside) an index Octave and MATLAB hold: a NIfTI-2 header may claim
% extents up to 2^63, which no array has, even an empty one (a zero extent
% beside them passes the check above).
if prod(max(sz, 1)) >= 2^53
  error('niiread:format', 'niiread: %s has extents (%s) beyond what an array holds', ...
        shown, strtrim(sprintf('%d ', sz)));
end
if fseek(fid, vox_offset, 'bof') ~= 0
  error('niiread:open', 'niiread: cannot read %s', shown);
end
[data, count] = fread(fid, n, [precision '=>' classes{k}]);
if count < n
  error('niiread:truncated', 'niiread: %s holds %d of its %d voxels', shown, count, n);
end
if numel(sz) == 1
  sz = [sz 1];
end
V = reshape(data, sz);

% A slope of 0 (or NaN or Inf) means the data are not scaled; a valid slope
% with an intercept that is not finite is a header that cannot be read.
scl_slope = h.scl_slope;
scl_inter = h.scl_inter;
scaled = scl_slope ~= 0 && isfinite(scl_slope);
if scaled && ~isfinite(scl_inter)
  error('niiread:format', 'niiread: %s has scl_slope %g but scl_inter %g, which is not finite', ...
        shown, scl_slope, scl_inter);
end
if scaled && ~(scl_slope == 1 && scl_inter == 0)
  V = double(V) * scl_slope + scl_inter;
end

codes = [h.qform_code, h.sform_code];
srow = reshape(h.srow, 4, 3)';
% The transform the header uses must be finite: its voxel sizes too, where
% the qform scales by them.
if codes(2) > 0 && ~all(isfinite(srow(:)))
  error('niiread:format', 'niiread: %s has an sform (srow_x, srow_y, srow_z) that is not finite', shown);
end
if codes(2) <= 0 && codes(1) > 0 && ~all(isfinite([h.quatern, h.pixdim(1:4)]))
  error('niiread:format', ['niiread: %s has a qform whose quaternion, offset or voxel sizes ' ...
        '(pixdim) are not finite'], shown);
end
hdr = struct('dim', sz, 'pixdim', h.pixdim(2:dim(1)+1), ...
             'affine', headeraffine(codes, h.quatern, srow, h.pixdim), ...
             'datatype', datatype, 'bitpix', bitpix, 'vox_offset', vox_offset, ...
             'scl_slope', scl_slope, 'scl_inter', scl_inter, ...
             'intent_code', h.intent_code, 'qform_code', codes(1), 'sform_code', codes(2), ...
             'endian', order, 'descrip', deblank(strtok(char(h.descrip), char(0))), ...
             'version', version);
end

function A = headeraffine(codes, quatern, srow, pixdim)
% The three ways a NIfTI header gives the voxel-to-scanner transform, in
% its order of preference.
if codes(2) > 0
  A = [srow; 0 0 0 1];
  return
end
scale = pixdim(2:4);
scale(~(isfinite(scale) & scale > 0)) = 1;
if codes(1) <= 0
  A = diag([scale 1]);
  return
end
% qform: rotation from the unit quaternion (a, b, c, d) with a >= 0
% implied, the third axis reflected when qfac = pixdim(0) is negative.
b = quatern(1);  c = quatern(2);  d = quatern(3);
a2 = 1 - (b * b + c * c + d * d);
if a2 < 1e-7
  % A rotation by 180 degrees: (b, c, d) normalised, a = 0.
  s = 1 / sqrt(b * b + c * c + d * d);
  b = b * s;  c = c * s;  d = d * s;
  a = 0;
else
  a = sqrt(a2);
end
R = [a*a + b*b - c*c - d*d, 2 * (b*c - a*d),       2 * (b*d + a*c);
     2 * (b*c + a*d),       a*a + c*c - b*b - d*d, 2 * (c*d - a*b);
     2 * (b*d - a*c),       2 * (c*d + a*b),       a*a + d*d - b*b - c*c];
if pixdim(1) < 0
  scale(3) = -scale(3);
end
A = [R * diag(scale), quatern(4:6)'; 0 0 0 1];
end

function unpacked = unpack(file, folder)
% FILE unpacked into FOLDER. Octave's gunzip would unpack next to FILE
% first (replacing a file of that name there, and failing in a folder the
% user cannot write) and pastes the name into a shell command; gzip here
% reads FILE where it is, its name quoted as data, and writes only into
% FOLDER. MATLAB's gunzip unpacks in-process.
unpacked = fullfile(folder, 'image.nii');
if ~exist(file, 'file')
  error('niiread:open', 'niiread: cannot open %s', file);
end
if exist('OCTAVE_VERSION', 'builtin')
  [status, out] = system(sprintf('gzip -dc -- %s 2>&1 > %s', shellquote(file), shellquote(unpacked)));
  if status ~= 0
    error('niiread:open', 'niiread: cannot unpack %s: %s', file, strtrim(out));
  end
else
  try
    files = gunzip(file, folder);
    movefile(files{1}, unpacked);
  catch err
    error('niiread:open', 'niiread: cannot unpack %s: %s', file, err.message);
  end
end
end

function removefolder(folder)
% The unpacked file, then its folder (no recursive removal, which Octave
% would stop to confirm).
files = dir(folder);
for k = 1:numel(files)
  if ~files(k).isdir
    delete(fullfile(folder, files(k).name));
  end
end
rmdir(folder);
end
