function T = levelaffine(affine, n, m)
% LEVELAFFINE  The global motion on the grid of a level.
%
%   T = levelaffine(AFFINE, N, M)
%
%   The global motion AFFINE (4-by-4, on the full-size grid of size N) on
%   the grid of a level of size M, as the 3-by-4 map of the level's
%   subscripts to the points of the moving volume; [] for no motion (see
%   LEVELMAP).
%
%   Example
%     levelaffine([eye(3), [2; 0; 0]; 0 0 0 1], [32 32 32], [16 16 16])   % a shift of 1
%
%   See also LEVELMAP, GLOBALMOTION.

if isequal(affine, eye(4))
  T = [];
  return;
end
L = levelmap(n, m);
T = L \ affine * L;
T = T(1:3, :);
end
