function affine = globalmotion(P, plan, c, voxel)
% GLOBALMOTION  FLOW3D's global rigid motion of the moving volume.
%
%   AFFINE = globalmotion(P, PLAN, C, VOXEL)
%
%   The motion (4-by-4, on the full-size grid: a subscript x of the fixed
%   volume goes to the point AFFINE * [x; 1] of the moving one), estimated on
%   the pyramid P (FLOW3DPYRAMID) from the coarsest level of at least
%   C.affinemin voxels to the level C.probe from the finest (or the
%   coarsest, on a pyramid of fewer levels), each level by the data term
%   its entry of PLAN names for the global motion (see DATATERM's rigid).
%   On each level, Gauss-Newton steps on the robust data term: the warped
%   moving volume W and its derivatives give the affine increment E of least
%   weighted squares (W(E x) = I1(x) to first order, Charbonnier weights as
%   the flow's), composed into the motion, until an increment moves no
%   voxel by more than C.affinestep or after C.affinesweeps steps. A step
%   whose normal equations are singular (a volume without structure, a mask
%   of one voxel) ends the level's steps with the motion it has. The motion
%   is rigid in millimetres (VOXEL, the voxel size over the smallest).
%   It is kept where it leaves less than the plan's share (keep) of the
%   residual that no motion leaves on the last level, else AFFINE is eye(4).
%
%   Example (inside FLOW3D)
%     affine = globalmotion(P, plan, flow3dconstants(), [1 1 1]);
%
%   See also LEVELAFFINE, LEVELMAP, MOTIONRESIDUALS, LEVELPLAN.

nlev = numel(plan);
n = plan(nlev).size;
sizes = P.sizes;
affine = eye(4);
last = nlev - min(c.probe, nlev) + 1;
first = find(prod(sizes, 2) >= c.affinemin, 1, 'first');
if isempty(first) || first > last
  first = last;
end
for q = first:last
  m = sizes(q, :);
  fixed = P.fixed{q};
  moving = P.moving{q};
  L = rigidlevel(plan(q));
  z = zeros(m, 'single');
  % Coordinates about the centre in millimetres, in units of half the mean
  % extent, so that the unknowns are of one scale and a rotation is one.
  hk = voxel(:) .* n' ./ m(:);
  hs = mean(hk .* m(:)) / 2;
  sx = hk / hs;
  cen = (m(:) + 1) / 2;
  Sx = [diag(1 ./ sx), cen; 0 0 0 1];
  Lm = levelmap(n, m);
  for it = 1:c.affinesweeps
    T = levelaffine(affine, n, m);
    if isempty(T)
      T = [eye(3), zeros(3, 1)];
    end
    % The normal equations of the step (in FLOWLEVEL): a small rotation omega
    % and a shift d move the point y by omega x y + d, so the derivative of
    % the warped volume along omega is y x g (g its gradient), and the step
    % minimises the robust (Charbonnier) sum of its linearised residuals.
    rigid = [warpargs(0, L, T, []), {'epsilon', L.term.epsilon, 'centre', cen, 'spacing', sx}];
    [H, b] = flowlevel('rigid', moving, fixed, z, z, z, rigid{:});
    % A little damping keeps the unknowns that the volume does not
    % determine (those of a thin axis) at 0. Where nothing is determined
    % (no gradient anywhere, or no voxel in the mask) the system stays
    % singular: the motion is what the steps before made of it.
    M = H + (1e-6 * max(diag(H)) + realmin) * eye(numel(b));
    if ~(rcond(M) >= eps)
      break;
    end
    p = M \ b;
    if ~all(isfinite(p))
      break;
    end
    Ey = [rotation(p(1:3)), p(4:6); 0 0 0 1];
    % The increment in level subscripts, composed into the motion.
    E = Sx * Ey / Sx;
    affine = affine * (Lm * E / Lm);
    if n(3) == 1
      % A volume of one slice has no motion across it (exactly, so that its
      % points stay on the slice).
      affine(3, :) = [0 0 1 0];
    end
    % The increment's largest movement, at the corners of the level.
    corners = [1 1 1; m(1) 1 1; 1 m(2) 1; 1 1 m(3); m(1) m(2) 1; m(1) 1 m(3); 1 m(2) m(3); m]';
    step = max(sqrt(sum((E(1:3, :) * [corners; ones(1, 8)] - corners) .^ 2, 1)));
    if step < c.affinestep
      break;
    end
  end
end
% The motion is kept only where it explains most of the difference between
% the volumes on the last level: a rigid part of a motion that is not rigid
% (halves that slide, a swirl, a smooth field) is better left to the field,
% whose smoothness would otherwise pull it towards the rigid motion where the
% volume has little to go on, and near its border.
T = levelaffine(affine, n, sizes(last, :));
if isempty(T)
  return;
end
r = motionresiduals(P.fixed{last}, P.moving{last}, T, rigidlevel(plan(last)));
if ~(all(isfinite(affine(:))) && r(2) < plan(last).keep * r(1))
  affine = eye(4);
end
end

function L = rigidlevel(L)
% The level L as the global motion's steps read it: with the term DATATERM
% names for them, and the window of intensity matching in voxels as if they
% were cubic.
L.term = dataterm(L.term.rigid);
L.window = L.rigidwindow;
end

function R = rotation(omega)
% The rotation about the axis omega by the angle |omega| (Rodrigues).
t = norm(omega);
if t == 0
  R = eye(3);
  return;
end
k = omega(:) / t;
K = [0 -k(3) k(2); k(3) 0 -k(1); -k(2) k(1) 0];
R = eye(3) + sin(t) * K + (1 - cos(t)) * (K * K);
end
