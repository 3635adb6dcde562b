function [choice, S] = trialmatch(S, P, plans, q, tovoxels, margin)
% TRIALMATCH  Intensity 'auto''s trial of 'same' against 'local'.
%
%   [CHOICE, S] = trialmatch(S, P, PLANS, Q, TOVOXELS, MARGIN)
%
%   Both plans of PLANS ({'same' plan, 'local' plan}, see LEVELPLAN) run
%   from the state S (DESCEND) on the pyramid P from the coarsest level to
%   level Q; the way whose field leaves the smaller difference between the
%   gradients of the warped moving volume and of the fixed one there is
%   taken ('local' only when it is better by the share MARGIN). The
%   gradients ignore a smooth offset between the scans: where a gain was
%   taken for motion, they disagree; where the matching explained motion
%   away, they do too. CHOICE is the plan taken (1 or 2), S its state.
%
%   Example (inside FLOW3D)
%     [choice, S] = trialmatch(S, P, {same, local}, numel(same) - 2, single(0.1), 0.02);
%
%   See also TWOCONTRASTS, DESCEND, LEVELPLAN.

fixed = P.fixed{q};
moving = P.moving{q};
n = plans{1}(end).size;
T = cell(1, 2);
g = zeros(1, 2);
for k = 1:2
  L = plans{k}(q);
  m = L.size;
  T{k} = descend(S, P, plans{k}, 1:q, tovoxels, 'off');
  F = carry(T{k}, plans{k}, q);
  warp = warpargs(tovoxels, L, levelaffine(S.affine, n, m), P.scaling{q});
  [W, ~, inside] = flowlevel('warp', moving, fixed, F.u, F.v, F.w, warp{:});
  F = [];
  for d = find(m > 1)
    e = abs(diff(W, 1, d) - diff(fixed, 1, d));
    hi = slab(d, 2, m(d));
    lo = slab(d, 1, m(d) - 1);
    both = inside(hi{:}) & inside(lo{:});
    g(k) = g(k) + mean(e(both));
  end
end
choice = 1 + (g(2) < (1 - margin) * g(1));
S = T{choice};
end

function s = slab(d, first, last)
% Subscripts of the slabs first:last along dimension d.
s = {':', ':', ':'};
s{d} = first:last;
end
