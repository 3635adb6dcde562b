function writenii(file, blocks, dims, cls, affine, fields, caller, version)
% WRITENII  Write a single-file NIfTI-1 or NIfTI-2 image (.nii or .nii.gz) in place.
%
%   writenii(FILE, BLOCKS, DIMS, CLS, AFFINE, FIELDS, CALLER)
%   writenii(FILE, BLOCKS, DIMS, CLS, AFFINE, FIELDS, CALLER, VERSION)
%
%   Writes a little-endian NIfTI image of extents DIMS whose data are the
%   arrays in the cell BLOCKS, one after the other (each converted to the
%   class CLS), with AFFINE (4x4, checked by the caller) as both sform and
%   qform (the qform only when the affine is a rotation, a reflection and
%   positive voxel sizes, which is all a qform can hold; else qform_code 0).
%   FIELDS may set intent_code, intent_name, qform_code, sform_code, descrip
%   and pixdim (the voxel sizes of the axes past the third).
%
%   VERSION is 1 (NIfTI-1) or 2 (NIfTI-2: 64-bit extents, the geometry in
%   double). Without it, or when it is empty, the file is NIfTI-1 unless an
%   extent is above 32767, which only NIfTI-2 holds. The caller checks that
%   a VERSION of 1 holds DIMS.
%
%   The file is first written under a temporary name in FILE's folder and
%   then renamed, so that no partial file ever carries FILE's name; on any
%   failure the temporary file is removed and CALLER:write raised, and on an
%   interrupt (Ctrl-C) it is removed too.
%
%   FILE must end in .nii or .nii.gz (see NIIFILENAME).

if nargin < 8 || isempty(version)
  version = 1 + any(dims > 32767);
end
[file, folder, gz] = niifilename(file, caller);
[~, token] = fileparts(tempname());
[~, name, ext] = fileparts(file);
temp = fullfile(folder, sprintf('.%s%s-%s.nii', name, ext, token));
% The temporary files go however this function ends: on an error, and on
% an interrupt (Ctrl-C), which no catch sees. Once renamed, none is left.
remover = onCleanup(@() removefiles({temp, [temp '.gz']}));
try
  writeimage(temp, blocks, dims, cls, affine, fields, version);
  if gz
    gzip(temp);
    delete(temp);
    replacefile([temp '.gz'], file, caller);
  else
    replacefile(temp, file, caller);
  end
catch err
  error([caller ':write'], '%s: cannot write %s: %s', caller, file, err.message);
end
end

function removefiles(files)
for k = 1:numel(files)
  if exist(files{k}, 'file')
    delete(files{k});
  end
end
end

function writeimage(file, blocks, dims, cls, affine, fields, version)
typecodes = [2 4 8 16 64 256 512 768 1024 1280];
classes = {'uint8', 'int16', 'int32', 'single', 'double', ...
           'int8', 'uint16', 'uint32', 'int64', 'uint64'};
precisions = {'uint8', 'int16', 'int32', 'float32', 'float64', ...
              'int8', 'uint16', 'uint32', 'int64', 'uint64'};
bits = [8 16 32 32 64 8 16 32 64 64];
k = find(strcmp(classes, cls));
layout = niilayout(version);

fid = fopen(file, 'w', 'l');
if fid < 0
  error('cannot create %s', file);
end
closer = onCleanup(@() fclose(fid));

% Voxel sizes: those the affine gives the first three axes, then the
% caller's for the axes past them (1 where none is given).
pixdim = ones(1, 8);
pixdim(2:4) = sqrt(sum(affine(1:3, 1:3) .^ 2, 1));
if isfield(fields, 'pixdim')
  extra = fields.pixdim(4:min(end, 7));
  pixdim(4 + (1:numel(extra))) = extra;
end
[quatern, qfac, qok] = quaternion(affine(1:3, 1:3), pixdim(2:4));
pixdim(1) = qfac;
dim = ones(1, 8);
dim(1) = numel(dims);
dim(2:numel(dims) + 1) = dims;
qcode = field(fields, 'qform_code', 1);
if ~qok
  qcode = 0;
end

% The header and extension flag are zeros but for these fields.
values = struct('sizeof_hdr', layout.sizeof_hdr, 'magic', layout.magic, ...
                'datatype', typecodes(k), 'bitpix', bits(k), 'dim', dim, ...
                'pixdim', pixdim, 'vox_offset', layout.dataoffset, ...
                'scl_slope', 1, 'scl_inter', 0, ...
                'descrip', textfield(field(fields, 'descrip', ''), 80), ...
                'qform_code', qcode, 'sform_code', field(fields, 'sform_code', 1), ...
                'quatern', [quatern, affine(1:3, 4)'], ...
                'srow', reshape(affine(1:3, :)', 1, 12), ...
                'xyzt_units', 2 + 8, ...                 % millimetres, seconds
                'intent_code', field(fields, 'intent_code', 0), ...
                'intent_name', textfield(field(fields, 'intent_name', ''), 16));
if fwrite(fid, zeros(1, layout.dataoffset), 'uint8') ~= layout.dataoffset
  error('cannot write the header');
end
names = fieldnames(values);
for f = 1:numel(names)
  at = layout.fields.(names{f});
  if fseek(fid, at.offset, 'bof') ~= 0 || fwrite(fid, values.(names{f}), at.precision) ~= at.count
    error('cannot write the header');
  end
end
if fseek(fid, layout.dataoffset, 'bof') ~= 0     % no extensions: the data follow
  error('cannot write the header');
end
for b = 1:numel(blocks)
  if fwrite(fid, blocks{b}, precisions{k}) ~= numel(blocks{b})
    error('the disk took only part of the data');
  end
end
end

function v = field(s, name, default)
v = default;
if isfield(s, name)
  v = s.(name);
end
end

function bytes = textfield(s, n)
% A zero-padded text field of n bytes, at most n-1 of them text.
bytes = zeros(1, n);
s = double(s(1:min(end, n - 1)));
bytes(1:numel(s)) = s;
end

function [q, qfac, ok] = quaternion(M, scale)
% The qform of M = R * diag(scale) * diag(1, 1, qfac), R a rotation: the
% quaternion's (b, c, d) with a >= 0, and qfac. ok is false when M's
% columns are not orthogonal, which a qform cannot hold.
R = M ./ scale;
qfac = 1;
if det(R) < 0
  qfac = -1;
  R(:, 3) = -R(:, 3);
end
ok = norm(R' * R - eye(3), 'fro') < 1e-5;
a = R(1, 1) + R(2, 2) + R(3, 3) + 1;
if a > 0.5
  a = 0.5 * sqrt(a);
  b = 0.25 * (R(3, 2) - R(2, 3)) / a;
  c = 0.25 * (R(1, 3) - R(3, 1)) / a;
  d = 0.25 * (R(2, 1) - R(1, 2)) / a;
else
  xd = 1 + R(1, 1) - (R(2, 2) + R(3, 3));
  yd = 1 + R(2, 2) - (R(1, 1) + R(3, 3));
  zd = 1 + R(3, 3) - (R(1, 1) + R(2, 2));
  if xd > 1
    b = 0.5 * sqrt(xd);
    c = 0.25 * (R(1, 2) + R(2, 1)) / b;
    d = 0.25 * (R(1, 3) + R(3, 1)) / b;
    a = 0.25 * (R(3, 2) - R(2, 3)) / b;
  elseif yd > 1
    c = 0.5 * sqrt(yd);
    b = 0.25 * (R(1, 2) + R(2, 1)) / c;
    d = 0.25 * (R(2, 3) + R(3, 2)) / c;
    a = 0.25 * (R(1, 3) - R(3, 1)) / c;
  else
    d = 0.5 * sqrt(zd);
    b = 0.25 * (R(1, 3) + R(3, 1)) / d;
    c = 0.25 * (R(2, 3) + R(3, 2)) / d;
    a = 0.25 * (R(2, 1) - R(1, 2)) / d;
  end
  if a < 0
    b = -b;  c = -c;  d = -d;
  end
end
q = [b c d];
end
