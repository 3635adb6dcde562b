function S = carry(S, plan, q)
% CARRY  The field of FLOW3D's state carried up to the size of level q.
%
%   S = carry(S, PLAN, Q)
%
%   The field of the state S (see DESCEND), held at the size of level S.at,
%   resampled level by level onto the grids of PLAN up to level Q (at the
%   centres of their voxels) and scaled to their voxels (FLOWLEVEL
%   'expand'); a zero field of level Q's size when S has none.
%
%   Example (inside FLOW3D)
%     S = carry(S, plan, numel(plan));
%
%   See also DESCEND, LEVELPLAN.

if isempty(S.u)
  S.u = zeros(plan(q).size, 'single');
  S.v = S.u;
  S.w = S.u;
  S.at = q;
end
for j = S.at+1:q
  [S.u, S.v, S.w] = flowlevel('expand', S.u, S.v, S.w, 'size', plan(j).size, ...
                              'threads', plan(j).threads);
end
S.at = q;
end
