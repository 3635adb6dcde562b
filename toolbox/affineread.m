function [T, A] = affineread(file, hdr)
% AFFINEREAD  Read an affine ITK transform file as a 4x4 map in LPS millimetres, or in voxels of a grid.
%
%   T = affineread(FILE)
%   [T, A] = affineread(FILE, HDR)
%
%   Reads a text transform file of ITK (#Insight Transform File V1.0) that
%   holds one affine transform, as AFFINEWRITE, ANTs (.txt), ITK-SNAP and
%   plastimatch write it: AffineTransform or MatrixOffsetTransformBase, in
%   double or float, 3-D (Transform: AffineTransform_double_3_3, Parameters:
%   the 3x3 matrix M row by row and the translation t, FixedParameters: the
%   centre c). T is the 4x4 map of a point p of the fixed image, in LPS
%   millimetres, to the point of the moving image, T(p) = M (p - c) + c + t.
%
%   With HDR (a fixed grid's header, NIIREAD's), A is that map in the 1-based
%   subscripts of the grid, in FLOW3D's convention for info.affine: the
%   subscript [r; c; s; 1] goes to the point A * [r; c; s; 1] of the moving
%   volume brought onto that grid (see AFFINEWRITE): A = inv(G) * T * G, G
%   the grid's map of subscripts to LPS millimetres.
%
%   Errors (identifiers)
%     affineread:open     the file cannot be read
%     affineread:format   not an ITK text transform file of one 3-D affine
%                         transform with finite numbers and an invertible
%                         matrix (the message says what is wrong)
%     affineread:header   HDR is not a struct with a valid affine
%
%   Example
%     hdr = struct('affine', [diag([-2 2 3]), [90; -120; -60]; 0 0 0 1], 'dim', [40 50 30]);
%     file = [tempname() '.txt'];
%     affinewrite(file, [eye(3), [1; 0; 0]; 0 0 0 1], hdr);
%     T = affineread(file)      % a shift of 2 mm to the Left: T(1:3, 4) = [2; 0; 0]
%     delete(file);
%
%   See also AFFINEWRITE, FLOW3D, NIIREAD.

narginchk(1, 2);
if isstring(file) && isscalar(file)
  file = char(file);
end
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('affineread:open', 'affineread: FILE must be a file name.');
end
G = [];
if nargin > 1
  G = subscripttolps(headeraffine(hdr, 'affineread'));
end
fid = fopen(file, 'r');
if fid < 0 || exist(file, 'dir')
  if fid >= 0
    fclose(fid);
  end
  error('affineread:open', 'affineread: cannot read %s.', file);
end
text = fread(fid, [1, 1e6], '*char');
fclose(fid);
lines = regexp(text, '\r?\n', 'split');
lines = strtrim(lines);
lines = lines(~cellfun(@isempty, lines));
bad = @(what) error('affineread:format', 'affineread: %s: %s', file, what);
if isempty(lines) || ~strncmp(lines{1}, '#Insight Transform File V1', 26)
  bad('not an ITK text transform file (no "#Insight Transform File V1.0" line first)');
end
kinds = regexp(text, '^\s*Transform:\s*(\S+)', 'tokens', 'lineanchors');
if numel(kinds) ~= 1
  bad(sprintf('it holds %d transforms, not one', numel(kinds)));
end
kind = kinds{1}{1};
if isempty(regexp(kind, '^(AffineTransform|MatrixOffsetTransformBase)_(double|float)_3_3$', 'once'))
  bad(sprintf('the transform is %s, not a 3-D affine one (AffineTransform_double_3_3)', kind));
end
p = numbers(text, 'Parameters', bad, true);
c = numbers(text, 'FixedParameters', bad, false);
if numel(p) ~= 12
  bad(sprintf('Parameters holds %d numbers, not 12 (the 3x3 matrix and the translation)', numel(p)));
end
if isempty(c)
  c = zeros(3, 1);
elseif numel(c) ~= 3
  bad(sprintf('FixedParameters holds %d numbers, not 3 (the centre)', numel(c)));
end
M = reshape(p(1:9), 3, 3)';
t = p(10:12);
if rcond(M) < 1e-12
  bad('its matrix is singular');
end
T = [M, t + c - M * c; 0 0 0 1];
A = [];
if ~isempty(G)
  A = G \ T * G;
end
end

function x = numbers(text, name, bad, needed)
% The numbers of the line "NAME: ..." (a column), checked to be finite;
% empty when the line is absent and not needed.
tokens = regexp(text, ['^\s*' name ':([^\r\n]*)'], 'tokens', 'lineanchors');
x = [];
if isempty(tokens) && ~needed
  return
end
if numel(tokens) ~= 1
  bad(sprintf('%d lines "%s:", not one', numel(tokens), name));
end
words = regexp(strtrim(tokens{1}{1}), '\s+', 'split');
words = words(~cellfun(@isempty, words));
x = str2double(words(:));
if any(~isfinite(x))
  bad(sprintf('%s holds words that are no finite numbers', name));
end
end
