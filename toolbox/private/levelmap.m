function L = levelmap(n, m)
% LEVELMAP  The 4-by-4 map of a level's subscripts to full-size positions.
%
%   L = levelmap(N, M)
%
%   The subscripts of a level of size M to the positions on the full-size
%   grid of size N that its voxels span the centres of: a level's voxel x
%   spans X = s x + o, s = N ./ M, o = (1 - s) / 2.
%
%   Example
%     levelmap([32 32 32], [16 16 16]) * [1; 1; 1; 1]   % 1.5 1.5 1.5 1
%
%   See also LEVELAFFINE, GLOBALMOTION.

sc = n(:) ./ m(:);
L = [diag(sc), (1 - sc) / 2; 0 0 0 1];
end
