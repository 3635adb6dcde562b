function affinewrite(file, A, hdr)
% AFFINEWRITE  Write flow3d's global motion as an ITK transform file (LPS millimetres).
%
%   affinewrite(FILE, A, HDR)
%
%   Writes the global motion A of FLOW3D (info.affine: the 1-based subscript
%   [r; c; s; 1] of the fixed volume goes to the point A * [r; c; s; 1] of
%   the moving volume, in voxels of the fixed grid, the moving volume on
%   that grid) as the text transform file ITK, ANTs, ITK-SNAP and
%   plastimatch read:
%
%     #Insight Transform File V1.0
%     #Transform 0
%     Transform: AffineTransform_double_3_3
%     Parameters: m11 m12 m13 m21 m22 m23 m31 m32 m33 t1 t2 t3
%     FixedParameters: c1 c2 c3
%
%   ITK's transform maps a point p of the fixed image, in millimetres of its
%   LPS frame (x to the Left, y Posterior, z Superior: NIfTI's RAS with x and
%   y negated), to the point T(p) = M (p - c) + c + t of the moving image, as
%   resampling with the fixed image as reference needs (antsApplyTransforms
%   -r FIXED -t FILE, plastimatch warp --xf FILE brings the moving scan onto
%   the fixed one). With G the map of 1-based subscripts of HDR's grid to
%   LPS millimetres, G = diag([-1 -1 1 1]) * HDR.affine * [eye(3), -1; 0 0 0 1],
%   the transform is G * A * inv(G); the centre c is the middle of the grid
%   (as ANTs writes it), t the motion of that point. Since the moving scan
%   was resampled onto the fixed grid through the two headers, the same
%   file applies to the moving scan as it was read, on its own grid.
%
%   The file is written under a temporary name in FILE's folder and renamed
%   into place (see REPLACEFILE), numbers with 17 significant digits.
%
%   Inputs
%     FILE   the file name to write (ITK reads any name; .txt or .tfm as
%            ANTs and ITK-SNAP expect)
%     A      4x4 real finite matrix with last row [0 0 0 1] and an
%            invertible 3x3 part
%     HDR    the fixed grid's header, a struct with field affine (NIIREAD's)
%
%   Errors (identifiers)
%     affinewrite:file    FILE is not a file name in a folder that exists
%     affinewrite:affine  A is not such a matrix
%     affinewrite:header  HDR is not a struct with a valid affine
%     affinewrite:write   the file could not be written
%
%   Example
%     hdr = struct('affine', [diag([-2 2 3]), [90; -120; -60]; 0 0 0 1]);
%     A = [eye(3), [1.5; -2; 0.5]; 0 0 0 1];     % a shift, in voxels
%     file = [tempname() '.txt'];
%     affinewrite(file, A, hdr);
%     [T, B] = affineread(file, hdr);   % B equals A; T(1:3, 4) = [3; 4; 1.5] mm
%     delete(file);
%
%   See also AFFINEREAD, FLOW3D, FLOWWRITE, NIIREAD.

narginchk(3, 3);
if isstring(file) && isscalar(file)
  file = char(file);
end
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('affinewrite:file', 'affinewrite: FILE must be a file name.');
end
folder = fileparts(file);
if isempty(folder)
  folder = '.';
end
if ~exist(folder, 'dir')
  error('affinewrite:file', 'affinewrite: the folder %s does not exist.', folder);
end
if ~(isnumeric(A) && isreal(A) && isequal(size(A), [4 4]) && all(isfinite(A(:))))
  error('affinewrite:affine', 'affinewrite: A must be a real, finite 4x4 matrix.');
end
A = double(A);
if ~isequal(A(4, :), [0 0 0 1]) || rcond(A(1:3, 1:3)) < 1e-12
  error('affinewrite:affine', ['affinewrite: A must have the last row [0 0 0 1] and an ' ...
        'invertible 3x3 part.']);
end
G = subscripttolps(headeraffine(hdr, 'affinewrite'));
T = G * A / G;
n = [];
if isfield(hdr, 'dim') && isnumeric(hdr.dim) && numel(hdr.dim) >= 3
  n = double(hdr.dim(1:3));
  n = n(:);
end
if isempty(n)
  c = zeros(3, 1);
else
  c = G(1:3, :) * [(n + 1) / 2; 1];
end
M = T(1:3, 1:3);
t = T(1:3, 4) + M * c - c;                 % T(p) = M (p - c) + c + t
text = sprintf(['#Insight Transform File V1.0\n#Transform 0\n' ...
                'Transform: AffineTransform_double_3_3\nParameters:%s\nFixedParameters:%s\n'], ...
               sprintf(' %.17g', [reshape(M', 1, 9), t']), sprintf(' %.17g', c));
[~, token] = fileparts(tempname());
[~, name, ext] = fileparts(file);
temp = fullfile(folder, sprintf('.%s%s-%s', name, ext, token));
fid = fopen(temp, 'w');
if fid < 0
  error('affinewrite:write', 'affinewrite: cannot write %s: cannot create %s', file, temp);
end
count = fwrite(fid, text, 'char');
status = fclose(fid);
if count ~= numel(text) || status ~= 0
  delete(temp);
  error('affinewrite:write', 'affinewrite: cannot write %s: the disk took only part of it', file);
end
replacefile(temp, file, 'affinewrite');
end
