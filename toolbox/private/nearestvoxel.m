function slab = nearestvoxel(V, rr, cc, ss)
% NEARESTVOXEL  V at the voxels nearest to 1-based points, 0 outside.
%
%   SLAB = nearestvoxel(V, RR, CC, SS)
%
%   The points (RR, CC, SS) along V's rows, columns and slices (arrays of
%   one size) are rounded by floor(x + 0.5), which rounds halfway up
%   (round() would round -0.5 away from 0, which is outside anyway); a point
%   whose rounded subscripts leave V gets 0 (false for a logical V). SLAB
%   has the points' size and V's class. FLOWWARP's and FLOWRESAMPLE's
%   'nearest'.
n = size(V);
n(end+1:3) = 1;
rr = floor(double(rr) + 0.5);
cc = floor(double(cc) + 0.5);
ss = floor(double(ss) + 0.5);
inside = rr >= 1 & rr <= n(1) & cc >= 1 & cc <= n(2) & ss >= 1 & ss <= n(3);
index = rr(inside) + n(1) * (cc(inside) - 1) + n(1) * n(2) * (ss(inside) - 1);
slab = zerosof(size(rr), V);
slab(inside) = V(index);
end
