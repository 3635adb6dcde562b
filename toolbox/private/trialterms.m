function [choice, S, trial] = trialterms(P, plans, Q, probe, tovoxels, c, opt, voxel, affine)
% TRIALTERMS  Intensity 'auto''s trial of its data terms, by the measure of alignment.
%
%   [CHOICE, S, TRIAL] = trialterms(P, PLANS, Q, PROBE, TOVOXELS, C, OPT, VOXEL, AFFINE)
%
%   Each plan of PLANS ({'same', 'local', 'structure'}, see LEVELPLAN) runs
%   from the coarsest level to level PROBE (DESCEND), all beyond one global
%   motion (AFFINE, GLOBALMOTION by the plan of 'same', where OPT.affine;
%   'same' and 'local' estimate theirs so when forced, and one motion for all
%   keeps the trial cheap and its fields alike; none where it aligns level
%   PROBE worse than no motion by the measure): 'same' and 'local' on the
%   pyramid P of the volumes scaled together (FLOW3DPYRAMID), 'structure'
%   on Q, its levels up to PROBE (PROBEPYRAMID). Where PROBE is the finest
%   level (a small volume), each runs as forced: 'structure' on its own
%   pyramid Q with its own global motion. Each field, with its global
%   motion, is then measured on level PROBE of P by the normalised gradient
%   fields (FLOWLEVEL 'align', C.alignedge; the level's mask where the plan
%   has one): the same volumes and voxels for every term, whatever its
%   contrast. The terms are taken in the order of their cost ('same',
%   'local', 'structure'), a later one only where its measure is above that
%   of the one taken so far by more than C.trialmargin of it; a term whose
%   levels diverged only where every term's did. Where PROBE is coarser
%   than the finest level, each term runs the first half of level PROBE's
%   warps (rounded up; the same share for every term) and is measured
%   there, and only the term taken runs the other half (which refines the
%   field it has, at as much cost again, and the others' would be
%   dropped): it ends the level to the bit as in one go, and where the
%   level diverges so, the next is taken from the rest by the same rule.
%   CHOICE is the plan taken (1 to 3), S its state (at the end of level
%   PROBE, its levels in S.levels), TRIAL a struct array, a term each:
%   intensity, align (the measure at level PROBE, after the first half of
%   its warps where PROBE is not the finest level; NaN where the field is
%   not finite) and diverged (the level that diverged, or 0). TOVOXELS is
%   the single 1/multiple that takes the field to voxels, VOXEL the voxel
%   size over the smallest.
%
%   Example (inside FLOW3D)
%     [choice, S, trial] = trialterms(P, plans, Q, 4, single(0.1), c, opt, [1 1 1], eye(4));
%
%   See also PROBEPYRAMID, PROBEALIGN, DESCEND, GLOBALMOTION, FLOWLEVEL.

nlev = size(P.sizes, 1);
n = P.sizes(nlev, :);
L = plans{1}(probe);
pyramids = {P, P, Q};
affines = {eye(4), eye(4), eye(4)};
if opt.affine
  if probe == nlev
    % Each term as forced.
    affines = {affine, affine, globalmotion(Q, plans{3}, c, voxel)};
  elseif ~isequal(affine, eye(4))
    % The motion of 'same' is kept by its own residual, which two contrasts
    % make no measure: the trial takes it only where it aligns the probe
    % level at least as well as no motion.
    none = struct('u', zeros(L.size, 'single'), 'affine', eye(4));
    none.v = none.u;
    none.w = none.u;
    moved = none;
    moved.affine = affine;
    if probealign(P.moving{probe}, P.fixed{probe}, L, moved, n, tovoxels, c) >= ...
       probealign(P.moving{probe}, P.fixed{probe}, L, none, n, tovoxels, c)
      affines = {affine, affine, affine};
    end
  end
end
states = cell(1, 3);
trial = struct('intensity', {'same', 'local', 'structure'}, 'align', NaN, 'diverged', 0);
for k = 1:3
  % Up to the first half of level PROBE's warps where it is not the
  % finest level: the term's field is measured there, and only the term
  % taken runs the other half. (On a small volume each runs as forced.)
  S = descend(levelstate(affines{k}), pyramids{k}, plans{k}, 1:probe, tovoxels, 'off', ...
              probe < nlev);
  states{k} = S;
  trial(k).align = probealign(P.moving{probe}, P.fixed{probe}, L, carry(S, plans{k}, probe), ...
                              n, tovoxels, c);
  trial(k).diverged = S.diverged;
end
% The terms in order of cost; a diverged one only where all diverged. The
% term taken ends level PROBE (DESCEND, to the bit as in one call); where
% that level then diverges, the next is taken by the same rule from the
% rest, while any of them is sound.
sound = [trial.diverged] == 0;
if ~any(sound)
  sound(:) = true;
end
% (A measure that is NaN counts as the worst.)
measure = [trial.align];
measure(isnan(measure)) = -Inf;
while true
  choice = pick(measure, sound, c.trialmargin);
  S = states{choice};
  if ~isempty(S.open)
    S = descend(S, pyramids{choice}, plans{choice}, probe, tovoxels, 'off');
    trial(choice).diverged = S.diverged;
  end
  sound(choice) = false;
  if S.diverged == 0 || ~any(sound & [trial.diverged] == 0)
    break;
  end
end
end

function choice = pick(measure, sound, margin)
% The first sound term, then a later sound one only where its measure is
% above that of the one taken so far by more than the share MARGIN of it
% (or where that one's is -Inf).
choice = find(sound, 1);
for k = choice+1:numel(measure)
  if sound(k) && measure(k) > measure(choice) + margin * abs(measure(choice)) ...
     || sound(k) && measure(choice) == -Inf && measure(k) > -Inf
    choice = k;
  end
end
end
