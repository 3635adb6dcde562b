function [V, hdr] = niiread(file)
% NIIREAD  Read a NIfTI-1 volume (.nii or .nii.gz) into an array.
%
%   V = niiread(FILE)
%   [V, HDR] = niiread(FILE)
%
%   FILE is a single-file NIfTI-1 image ('n+1'), uncompressed (.nii) or
%   gzip-compressed (.nii.gz, unpacked into a temporary folder that is
%   removed afterwards). Either byte order is read.
%
%   V has the image's dimensions, first index first. When the header scales
%   the data (scl_slope not 0, and not slope 1 with intercept 0), V is the
%   double array V = slope * stored + intercept; otherwise V keeps the stored
%   class (uint8, int16, int32, single, double, int8, uint16, uint32, int64,
%   uint64).
%
%   HDR is a struct: dim (the extents), pixdim (voxel size of each axis, in
%   the header's units: mm, and seconds for time), datatype, bitpix,
%   vox_offset, scl_slope, scl_inter, endian ('l' or 'b'), descrip.
%
%   Errors: niiread:open (the file cannot be read), niiread:format (not a
%   single-file NIfTI-1 image), niiread:datatype (complex, RGB or another
%   class not listed above), niiread:truncated (fewer voxels than the header
%   promises).
%
%   Example (with Debian's python3-nibabel installed):
%     [V, hdr] = niiread(nibabeldata('anatomical.nii'));
%     size(V), hdr.pixdim
%
%   See also NIBABELDATA, DEMO_MRI.

if ~ischar(file) || isempty(file)
  error('niiread:open', 'niiread: FILE must be a file name');
end
if numel(file) > 3 && strcmpi(file(end-2:end), '.gz')
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() removefolder(folder));
  try
    unpacked = gunzip(file, folder);
  catch err
    error('niiread:open', 'niiread: cannot unpack %s: %s', file, err.message);
  end
  [V, hdr] = readfile(unpacked{1}, file);
else
  [V, hdr] = readfile(file, file);
end
end

function [V, hdr] = readfile(file, shown)
% The header begins with sizeof_hdr = 348 in the file's own byte order.
fid = -1;
for order = 'lb'
  fid = fopen(file, 'r', order);
  if fid < 0
    error('niiread:open', 'niiread: cannot open %s', shown);
  end
  sizeof_hdr = fread(fid, 1, 'int32');
  if isequal(sizeof_hdr, 348)
    break
  end
  fclose(fid);
  fid = -1;
end
if fid < 0
  error('niiread:format', 'niiread: %s is not a NIfTI-1 file', shown);
end
closer = onCleanup(@() fclose(fid));

fseek(fid, 40, 'bof');
dim = fread(fid, 8, 'int16')';
fseek(fid, 70, 'bof');
datatype = fread(fid, 1, 'int16');
bitpix = fread(fid, 1, 'int16');
fseek(fid, 76, 'bof');
pixdim = fread(fid, 8, 'float32')';
vox_offset = fread(fid, 1, 'float32');
scl_slope = fread(fid, 1, 'float32');
scl_inter = fread(fid, 1, 'float32');
fseek(fid, 148, 'bof');
descrip = fread(fid, [1 80], '*char');
fseek(fid, 344, 'bof');
magic = fread(fid, [1 4], 'uint8');

if numel(magic) < 4 || ~isequal(magic, [double('n+1') 0])
  error('niiread:format', 'niiread: %s is not a single-file NIfTI-1 image', shown);
end
if numel(dim) < 8 || dim(1) < 1 || dim(1) > 7 || any(dim(2:dim(1)+1) < 0) ...
    || vox_offset < 352 || vox_offset ~= round(vox_offset)
  error('niiread:format', 'niiread: %s has an invalid header', shown);
end

% NIfTI-1 datatype codes and their classes.
codes = [2 4 8 16 64 256 512 768 1024 1280];
classes = {'uint8', 'int16', 'int32', 'single', 'double', ...
           'int8', 'uint16', 'uint32', 'int64', 'uint64'};
bits = [8 16 32 32 64 8 16 32 64 64];
k = find(codes == datatype);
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

sz = dim(2:dim(1)+1);
n = prod(sz);
fseek(fid, vox_offset, 'bof');
[data, count] = fread(fid, n, [precision '=>' classes{k}]);
if count < n
  error('niiread:truncated', 'niiread: %s holds %d of its %d voxels', shown, count, n);
end
if numel(sz) == 1
  sz = [sz 1];
end
V = reshape(data, sz);

% A slope of 0 means the data are not scaled.
if scl_slope ~= 0 && isfinite(scl_slope) && isfinite(scl_inter) ...
    && ~(scl_slope == 1 && scl_inter == 0)
  V = double(V) * scl_slope + scl_inter;
end

hdr = struct('dim', sz, 'pixdim', pixdim(2:dim(1)+1), 'datatype', datatype, ...
             'bitpix', bitpix, 'vox_offset', vox_offset, 'scl_slope', scl_slope, ...
             'scl_inter', scl_inter, 'endian', order, ...
             'descrip', deblank(strtok(descrip, char(0))));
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
