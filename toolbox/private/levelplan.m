function plan = levelplan(P, intensity, opt, c, alpha, rho, voxel)
% LEVELPLAN  FLOW3D's plan of levels: what each level reads, coarsest first.
%
%   PLAN = levelplan(P, INTENSITY, OPT, C, ALPHA, RHO, VOXEL)
%
%   Built before any level runs, from the pyramid P (FLOW3DPYRAMID), the
%   intensity 'same', 'local' or 'structure' (see LEVELTERMS), the user's
%   options OPT, FLOW3DCONSTANTS C, the smoothness weight ALPHA and
%   integration scale RHO after the noise, and VOXEL, the voxel size over
%   the smallest. One entry a level, from the coarsest:
%     size       the level's extents
%     voxel      its voxel sizes over the smallest (1 for cubic voxels)
%     units      the units of the field's components in the solver (and
%                along the slices of the option 'thickness', see
%                SLABUNITS below)
%     weight     the smoothness weight handed to the solver
%     sweeps     the sweep cap of each solve
%     warps      the warps (and solves)
%     threads    FLOWLEVEL's threads
%     term       the data term (a row of DATATERM)
%     intensity  INTENSITY, the choice the terms come from
%     keep       the share of the residual of no motion below which the
%                global motion is kept
%     mask       the level's mask, [] for none
%     window     the window of intensity matching, in voxels on each axis
%     rigidwindow the window the global motion's warps pass (in voxels as
%                if they were cubic, as the defaults were measured)
%     alignaxes  the weights of the gradients' components in the measure of
%                alignment (FLOWLEVEL 'align' 'axes', see ALIGNAXES below)
%     epsilon, robust, rho, omega, multiple, correct, shrink, farthest
%                the robust weight's width, whether it is robust, the
%                tensor's integration scale, the solver's relaxation factor,
%                the field's multiple (C.fieldmultiple), the warps'
%                correction, the matching's shrinkage and the divergence
%                check's longest displacement (a fraction of the largest
%                extent)
%   The levels, the global motion and 'auto''s trial read the plan; none
%   writes it.
%
%   Example (inside FLOW3D)
%     plan = levelplan(P, 'same', opt, flow3dconstants(), 0.0075, 2, [1 1 1]);
%
%   See also DATATERM, LEVELTERMS, DESCEND, GLOBALMOTION.

sizes = P.sizes;
nlev = size(sizes, 1);
n = sizes(nlev, :);
[names, keep] = levelterms(intensity, sizes, c);
terms = cellfun(@dataterm, names, 'UniformOutput', false);
terms = [terms{:}];
% The settings that vary by level, one value a level (coarsest first): the
% sweep cap doubles on each coarser level (an eighth of the voxels), where
% the solver's slow, smooth modes are cheap to finish; the smoothness and
% the warps are the term's multiples of the options', on the finest level
% by the term's own schedule there (DATATERM's finest). The level below
% the finest runs at least the warps of the finest's term: where the
% finest solves are short, the field they start from carries the smooth
% part of the motion (two contrasts of a small head, whose level below the
% finest compares descriptors).
sweeps = perlevel(opt.sweeps * 2 .^ (nlev-1:-1:0), nlev);
warps = perlevel(opt.warps * [terms.warps], nlev);
finest = terms(nlev).finest;
warps(nlev) = round(opt.warps * finest(1));
sweeps(nlev) = max(1, round(sweeps(nlev) * finest(2)));
if nlev > 1
  warps(nlev - 1) = max(warps(nlev - 1), opt.warps * terms(nlev).warps);
end
alphas = perlevel(alpha * [terms.alpha], nlev);
powers = finestlast(c.thickweight, nlev);
% The rest, one value for all.
epsilon = perlevel([terms.epsilon], nlev);
rho = perlevel(rho, nlev);
plan = struct([]);
for q = 1:nlev
  m = sizes(q, :);
  r = levelratio(n, m, voxel);
  % Levels whose voxels are still thick along an axis of thick slices (as
  % FLOW3DPYRAMID smooths them) take the power C.thickweight; the others
  % (the coarse levels of thick slices, every level of a grid near cubes,
  % even where the coarsest levels' extents leave their voxels long)
  % C.nearweight.
  power = c.nearweight;
  if any(r >= c.thick & voxel >= c.thick)
    power = powers(q);
  end
  L = struct('size', m, 'voxel', r, 'units', solverunits(r, c.thickunits) .* slabunits(opt.thickness, m, n, c), ...
             'weight', levelweight(singleweight(alphas(q)), r, power), ...
             'sweeps', sweeps(q), 'warps', warps(q), ...
             'threads', threadsfor(m, opt.threads), 'term', terms(q), 'intensity', intensity, ...
             'keep', keep, 'mask', [], ...
             'window', c.window * mean(m .* r) ./ r .* [1 1 1], ...
             'rigidwindow', c.window * mean(m .* 1) ./ 1 .* [1 1 1], ...
             'alignaxes', alignaxes(opt.thickness, c), ...
             'epsilon', epsilon(q), 'robust', opt.robust, 'rho', rho(q), 'omega', opt.omega, ...
             'multiple', c.fieldmultiple, 'correct', c.correct, 'shrink', c.shrink, ...
             'farthest', c.farthest);
  if ~isempty(P.masks)
    L.mask = P.masks{q};
  end
  if q == 1
    plan = L;
  else
    plan(q) = L;
  end
end
plan = plan(:);
end

function x = perlevel(spec, nlev)
% A setting of every level from spec, one value for all levels or one a
% level (coarsest first).
if isscalar(spec)
  x = repmat(spec, 1, nlev);
elseif numel(spec) == nlev
  x = reshape(spec, 1, nlev);
else
  error('levelplan:setting', 'levelplan: a setting of %d values for %d levels.', numel(spec), nlev);
end
end

function x = finestlast(spec, nlev)
% A setting of every level (coarsest first) from spec, whose last value is
% the finest level's, the one before it the next coarser level's, and so
% on; levels coarser than spec reaches take its first value (a scalar is
% one value for all levels).
x = repmat(spec(1), 1, nlev);
k = min(numel(spec), nlev);
x(nlev-k+1:nlev) = spec(end-k+1:end);
end

function r = levelratio(n, m, voxel)
% The voxel sizes of a level of size m over the smallest of them (n the
% finest level's size): 1 for cubic voxels (the levels of a volume of cubic
% voxels count as cubic, whatever the rounding of their extents), else one
% per axis.
r = 1;
if ~all(voxel == voxel(1))
  a = voxel .* n ./ m;
  r = a / min(a);
end
end

function a = levelweight(alpha, r, power)
% The smoothness weight of a level whose voxel sizes over the smallest are
% r: alpha times the voxel's volume in smallest voxels to the power power
% (C.thickweight or C.nearweight), rounded by singleweight (for cubic
% voxels, r = 1, that is alpha itself, which singleweight has rounded
% already). A long voxel is one measurement of more of the field (which
% would call for a weight growing with its volume) and the mean of what it
% covers, with less noise (which would call for none); the solver's units
% (see solverunits) already hold the field in smallest voxels on every
% component and the component along long voxels smoother. With both
% volumes smoothed across thick slices (see FLOW3DPYRAMID), a weight that
% falls with the volume (power C.thickweight, -7/8) follows the bench's
% steep fields more closely; slices that the global motion tilts between
% the scans keep a smoother field (power C.tiltweight, 0: alpha itself;
% the mismatch of their profiles is noise to the data term).
% (The square root first: the power 1/2 is then the square root to the
% bit.)
a = singleweight(alpha * sqrt(prod(r)) ^ (2 * power));
end

function s = solverunits(r, power)
% The units of the three components of the field the solver sees, in voxels
% of the level, whose sizes over the smallest are r: r^power (C.thickunits,
% 1.5). That is the smallest voxel on every component (a step of a thick
% slice is a long way) and, since the data resolve a displacement along an
% axis of long voxels only to their length, sqrt(r) once more: the
% smoothness of a component grows with the square of its unit, so a
% displacement along an axis of voxels r times as long is held r times
% smoother. Across slices that the global motion tilts between the scans
% (see FLOW3D's TILTEDSLICES) the data agree less, and the power is
% larger. [1 1 1] for cubic voxels. (For the power 1.5, r times its square
% root, the bits of before.)
if power == 1.5
  s = r .* sqrt(r) .* [1 1 1];
else
  s = r .^ power .* [1 1 1];
end
end

function s = slabunits(t, m, n, c)
% The factor of the solver's units (see solverunits) on a level of size m
% (n the finest level's) where I2 was acquired in slices t voxels of the
% finest level thick (the option 'thickness'): max(1, t m / n) ^
% c.slabunits, the slices' thickness in the level's voxels. I2 resolves a
% displacement along the slices' axis only to their thickness, and so that
% component is held smoother there, as along thick voxels. Ones (no
% change) where t is 1.
s = max(1, t .* m ./ n) .^ c.slabunits;
end

function a = singleweight(alpha)
% The smoothness weight handed to flowrelax: alpha to 20 significant bits,
% so that it and 6*alpha are single-precision numbers exactly. flowrelax then
% forms alpha times the neighbour sum and the diagonal J + 6*alpha in
% single, which is faster than in double; alpha changes by less than a
% millionth of itself.
[f, e] = log2(alpha);
a = pow2(round(f * 2^20), e - 20);
end

function a = alignaxes(t, c)
% The measure of alignment's weights of the gradients' components: 0 along
% the axes of the option 'thickness' whose slices are c.thick voxels thick
% or more, 1 along the others (and along all three where every axis is so
% thick). Across thick slices brought onto a fine grid, I2's gradient is
% that of the interpolation between the slices' centres, constant between
% them and turning at each: the gradients of the two scans differ in
% direction there whatever the field, and a field that bends them into
% line scores above the true one. Within the slices' planes both scans
% are sharp. (On the bench's mixed pair of nibabel's MRI with slices 5
% voxels thick, the trial's field of 'structure', 2.5 times as far off as
% that of 'same' and further off than no motion, measured 0.7% above it
% by the whole gradients, and 0.5% below it within the planes.)
a = double(t < c.thick);
if ~any(a)
  a = [1 1 1];
end
end
