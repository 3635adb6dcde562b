function S = descend(S, P, plan, qs, tovoxels, display, short)
% DESCEND  FLOW3D's levels qs of the plan, coarse to fine, from the state S.
%
%   S = descend(S, P, PLAN, QS, TOVOXELS, DISPLAY)
%   S = descend(S, P, PLAN, QS, TOVOXELS, DISPLAY, SHORT)
%
%   S is the state of the estimate: its field u, v, w (PLAN's multiple of
%   the field in voxels, at the size of level S.at; empty before the
%   coarsest level), the global motion (affine), the levels run so far
%   (levels, as info.levels), the last sound one (kept) and, when a level
%   diverged, its number (diverged), the reason (why) and the field that
%   level started from. P is the pyramid (FLOW3DPYRAMID), TOVOXELS the
%   single 1/multiple that takes the field to voxels, DISPLAY the option
%   'display' ('iter': a line per warp and per level; 'level': a line per
%   level; 'off'). Each level reads its entry of PLAN alone.
%   With SHORT true, the last level of QS runs the first half of its warps
%   (rounded up): S holds its field then (at the level's size) and, in
%   S.open, the level in progress; a field that is not finite or too long
%   diverges there as at the end of a level. A later call whose QS starts
%   at that level runs its other warps and ends it: the field, the record
%   and the check are those of the level run in one call, to the bit
%   ('auto''s trial: TRIALTERMS).
%
%   Example (inside FLOW3D)
%     S = descend(S, P, plan, 1:numel(plan), single(0.1), 'off');
%
%   See also LEVELSTATE, CARRY, WARPARGS, LEVELPLAN, TRIALTERMS.

if nargin < 7
  short = false;
end
nlev = numel(plan);
n = plan(nlev).size;
for q = qs
  tl = tic;
  L = plan(q);
  m = L.size;
  if ~isempty(S.open) && S.open.q == q
    % The level in progress goes on from its field after its first warps.
    O = S.open;
    S.open = [];
    C = O.C;
    before = O.before;
    solver = O.solver;
    ran = O.ran;
    spent = O.time;
    extent = O.extent;
    warps = O.warps+1:L.warps;
  else
    % The field the level starts from, kept at its size (an eighth of this
    % level's) in case this level diverges.
    C = S;
    S = carry(S, plan, q);
    before = NaN;
    solver = 0;
    ran = zeros(1, L.warps);
    spent = 0;
    warps = 1:L.warps;
  end
  if short && q == qs(end)
    warps = warps(1:ceil(end / 2));
  end
  u = S.u;
  v = S.v;
  w = S.w;
  S.u = [];
  S.v = [];
  S.w = [];
  fixed = P.fixed{q};
  moving = P.moving{q};
  T = levelaffine(S.affine, n, m);
  % One warp: the motion tensor at the field, the solver's increment on it
  % (FLOWRELAX's kernel), the field plus the increment, and whether it is
  % finite and its longest displacement (for the divergence check). The
  % tensor's residual is times the field's multiple: flowrelax solves for
  % that multiple of the increment.
  warp = warpargs(tovoxels, L, T, P.scaling{q});
  step = [warp, {'robust', L.robust, 'epsilon', L.epsilon, 'gain', L.multiple, 'rho', L.rho}, ...
          {'sweeps', L.sweeps, 'alpha', L.weight, 'omega', L.omega, 'units', L.units}];
  for j = warps
    tw = tic;
    [u, v, w, res, extent] = flowlevel('step', moving, fixed, u, v, w, step{:});
    solver = solver + extent(3);
    ran(j) = extent(4);
    if j == 1
      before = res;
    end
    if strcmp(display, 'iter')
      fprintf('level %d/%d  %s  warp %d/%d  residual %.5f  %.3f s\n', ...
              q, nlev, sizestr(m), j, L.warps, res, toc(tw));
    end
  end
  if ~isempty(warps) && warps(end) < L.warps
    % The level in progress: its field so far, and what ending it needs.
    % (A residual that grew is a check of the level's end only.)
    fixed = [];
    moving = [];
    why = divergence(extent, m, before, before, L.farthest);
    if isempty(why)
      S.open = struct('q', q, 'warps', warps(end), 'C', C, 'before', before, ...
                      'solver', solver, 'ran', ran, 'time', spent + toc(tl), ...
                      'extent', extent);
      S.u = u;
      S.v = v;
      S.w = w;
      return;
    end
    after = NaN;
  else
    % The residual the level leaves, and whether its field is to be trusted.
    after = flowlevel('residual', moving, fixed, u, v, w, warp{:});
    fixed = [];
    moving = [];
    why = divergence(extent, m, before, after, L.farthest);
  end
  S.levels(end+1) = struct('size', m, 'warps', L.warps, ...
                           'sweeps', repmat(L.sweeps, 1, L.warps), 'ran', ran, ...
                           'time', spent + toc(tl), 'solver', solver, 'before', before, ...
                           'after', after);
  if ~strcmp(display, 'off')
    fprintf('level %d/%d  %s  residual %.5f -> %.5f  %.3f s\n', q, nlev, ...
            sizestr(m), before, after, S.levels(end).time);
  end
  if ~isempty(why)
    % Back to the field the level started from.
    S.u = C.u;
    S.v = C.v;
    S.w = C.w;
    S.at = C.at;
    S.diverged = numel(S.levels);
    S.why = why;
    return;
  end
  C = [];
  S.u = u;
  S.v = v;
  S.w = w;
  u = [];
  v = [];
  w = [];
  S.kept = numel(S.levels);
end
end

function why = divergence(extent, m, before, after, farthest)
% Why the field a level ends with is not to be trusted ('' when it is), from
% extent (whether every displacement is finite, and the longest one): values
% that are not finite, a displacement longer than the fraction farthest of
% the level's largest extent, or a residual that grew over the level by more
% than a tenth and by more than 0.01 (a hundredth of the scaled volumes'
% deviation: smaller changes are the noise of the estimate) on a level of at
% least 1000 voxels.
why = '';
if extent(1) == 0
  why = 'the field holds NaN or Inf';
elseif extent(2) > farthest * max(m)
  why = sprintf('a displacement of %.3g voxels, more than %g of the largest extent', ...
                extent(2), farthest);
elseif prod(m) >= 1000 && after > before + max(0.1 * before, 0.01)
  % On a level of fewer voxels (the coarse levels of a small or thin volume)
  % the mean residual over the points inside moves with single voxels at
  % the border and is no measure of the field.
  why = sprintf('the mean residual grew from %.4g to %.4g', before, after);
end
end
