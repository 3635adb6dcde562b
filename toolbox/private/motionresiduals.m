function r = motionresiduals(fixed, moving, T, L)
% MOTIONRESIDUALS  The residuals of no motion and of a motion on a level.
%
%   R = motionresiduals(FIXED, MOVING, T, L)
%
%   [none, moved]: the mean residual of the level's volumes with no field,
%   without any motion and with the motion T (the level's 3-by-4 map; NaN
%   for [], which is not warped), by WARPARGS' warp and the data term of L
%   (an entry of LEVELPLAN) on volumes scaled already.
%
%   Example (inside FLOW3D)
%     r = motionresiduals(P.fixed{end}, P.moving{end}, [], plan(end));
%
%   See also WARPARGS, GLOBALMOTION.

m = size(fixed);
m(end+1:3) = 1;
m = m(1:3);
z = zeros(m, 'single');
warp = warpargs(0, L, [], []);
r = [flowlevel('residual', moving, fixed, z, z, z, warp{:}), NaN];
if ~isempty(T)
  warp = warpargs(0, L, T, []);
  r(2) = flowlevel('residual', moving, fixed, z, z, z, warp{:});
end
end
