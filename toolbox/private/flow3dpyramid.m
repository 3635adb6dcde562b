function P = flow3dpyramid(I1, I2, n, apart, opt, c, voxel, levels)
% FLOW3DPYRAMID  The pyramid of FLOW3D's volumes, coarsest level first.
%
%   P = flow3dpyramid(I1, I2, N, APART, OPT, C, VOXEL)
%   P = flow3dpyramid(I1, I2, N, APART, OPT, C, VOXEL, LEVELS)
%
%   The fixed volume I1 and the moving volume I2 (of size N, three
%   extents) scaled to zero mean and unit deviation together (or, with
%   APART, each on its own: two contrasts share no scale), smoothed by the
%   option 'sigma' and, along the axes of thick slices, by C.thicksigma
%   (see THICKSIGMAS below), I1 along the axes of the option 'thickness'
%   to the profile of I2's voxels (see SLABPROFILE below), and reduced by
%   the option 'scale' (see
%   PYRAMIDSIZES below; VOXEL is the voxel size over the smallest, C
%   FLOW3DCONSTANTS). P holds, level by level from the coarsest: sizes (one
%   row a level), fixed and moving (the volumes), scaling (how a level's
%   warps scale them: [] for volumes scaled already), masks (the option
%   'mask', less the first and last slice along the axes of thick slices
%   and the first and last slices' thickness along the axes of the option
%   'thickness' (see ENDSLABS below), on each level as a single 0/1 volume,
%   a coarse
%   voxel in it when C.mask of it or more lies in the finer one's; {} for
%   none); and noise (the larger of the two
%   volumes' noise, in units of the scaled volumes) and inputscaling (the
%   finest level's scaling, [mean2 factor2 mean1 factor1], where FLOWLEVEL
%   can scale the single inputs in each warp, else []); and, for each
%   volume (fixed, then moving), its noise (noises), and the mean and
%   deviation of the scaled volume at full size (centre, spread; from every
%   seventh voxel).
%   A level on which either volume is all but flat (the detail of both
%   reduced away, a deviation below C.flat of the volume's own at full size)
%   says nothing of the motion, yet its field would take whatever is left
%   there (a gain only one scan has): a displacement the smoothness does not
%   hold back, which the finer levels inherit. The pyramid ends above such
%   levels; with LEVELS, it has that many levels (those of another pyramid
%   of the same volumes), whether flat or not.
%
%   Example (inside FLOW3D)
%     P = flow3dpyramid(I1, I2, [40 48 32], false, opt, flow3dconstants(), [1 1 1]);
%
%   See also REDUCE, DESCRIBEPYRAMID, LEVELPLAN.

if apart
  [A, ~, sa] = normalise(I1, I1, n, opt.threads);
  [B, ~, sb] = normalise(I2, I2, n, opt.threads);
else
  [A, B, sa] = normalise(I1, I2, n, opt.threads);
  sb = sa;
end
% The finest level's volumes are the inputs scaled, and so flowlevel can
% make them in each warp from the inputs (the same bits), which frees their
% 8 bytes a voxel at the finest level's peak; not from volumes smoothed or
% of another class than single, which the module does not take.
% Nor from volumes smoothed along thick slices.
thick = thicksigmas(voxel, c);
slab = find(opt.thickness > 1);
inputscaling = [];
if opt.sigma == 0 && ~any(thick) && ~any(slab) && isa(I1, 'single') && isa(I2, 'single')
  inputscaling = [sb sa];
end
if opt.sigma > 0
  A = flowlevel('smooth', A, 'sigma', opt.sigma, 'threads', threadsfor(n, opt.threads));
  B = flowlevel('smooth', B, 'sigma', opt.sigma, 'threads', threadsfor(n, opt.threads));
end
for d = find(thick)
  A = smoothalong(A, d, gaussiantaps(thick(d)));
  B = smoothalong(B, d, gaussiantaps(thick(d)));
end
for d = slab
  A = smoothalong(A, d, slabprofile(opt.thickness(d)));
end
noises = [noiselevel(A, n, opt.threads, c), noiselevel(B, n, opt.threads, c)];
noise = max(noises);
% Built finest first, each level reduced from the one before.
if nargin < 8
  levels = opt.levels;
end
sizes = pyramidsizes(n, levels, opt.scale, voxel, c.thick);
nlev = size(sizes, 1);
P1 = cell(nlev, 1);
P2 = cell(nlev, 1);
P1{1} = A;
P2{1} = B;
A = [];
B = [];
for k = 2:nlev
  P1{k} = reduce(P1{k-1}, sizes(k, :), opt.threads);
  P2{k} = reduce(P2{k-1}, sizes(k, :), opt.threads);
end
% (The deviations at full size from every seventh voxel: a threshold needs
% no more.)
centre = [mean(P1{1}(1:7:end)), mean(P2{1}(1:7:end))];
spread = [std(P1{1}(1:7:end)), std(P2{1}(1:7:end))];
while nargin < 8 && nlev > 1 && (std(P1{nlev}(:)) < c.flat * spread(1) || std(P2{nlev}(:)) < c.flat * spread(2))
  P1(nlev) = [];
  P2(nlev) = [];
  sizes(nlev, :) = [];
  nlev = nlev - 1;
end
masks = maskpyramid(endslabs(opt.mask, n, thick, opt.thickness, c), sizes, opt.threads, c.mask);
P = struct('sizes', flipud(sizes), 'fixed', {flipud(P1)}, 'moving', {flipud(P2)}, ...
           'scaling', {cell(nlev, 1)}, 'masks', {flipud(masks)}, 'noise', noise, ...
           'inputscaling', inputscaling, 'noises', noises, 'centre', double(centre), ...
           'spread', double(spread));
end

function [A, B, s] = normalise(I1, I2, n, threads)
% Both volumes scaled together to zero mean and unit standard deviation, so
% that alpha and the robust weight mean the same on any intensity range (a
% few outlying voxels hardly move the scale), in double; s = [mean factor],
% A = single((I1 - mean) * factor). Volumes of other classes than single are
% taken as double (exactly).
if ~(isa(I1, 'single') && isa(I2, 'single'))
  I1 = double(I1);
  I2 = double(I2);
end
[A, B, s] = flowlevel('normalise', I1, I2, 'threads', threadsfor(n, threads));
end

function nu = noiselevel(V, n, threads, c)
% Standard deviation of the noise in V. The fine-scale energy is the mean
% absolute response to a mask that annihilates every linear function and
% most smooth structure in the plane of the first two axes (Gaussian noise
% of deviation s gives a response of deviation 6 s). Above c.noisefloor,
% it is set against the same response on V smoothed and halved: a structure
% that the grid resolves answers the fine mask less than the coarse one, a
% structure whose detail reaches the voxel size (the anatomy of a scan at
% its own resolution) up to about 3 times more, white noise about 10 times
% more. So the fine-scale energy counts as noise in full where it is
% ratios(2) times the coarse one or more, not at all at ratios(1) or less,
% and in part in between (ratios = c.noiseratios).
fine = flowlevel('noise', V, 'floor', c.noisefloor, 'threads', threadsfor(n, threads));
nu = fine(1);
if ~isnan(fine(2))
  ratios = c.noiseratios;
  r = nu / max(fine(2), realmin);
  nu = nu * min(1, max(0, (r - ratios(1)) / (ratios(2) - ratios(1))));
end
end

function sizes = pyramidsizes(n, levels, reduction, voxel, finer)
% The levels' sizes, finest first: each level reduces by the ratio
% reduction (the option 'scale') every axis that stays at least minext
% long; the pyramid ends when no axis can be reduced. With voxels that are
% not cubic (voxel, the voxel sizes over the smallest), a level reduces
% only the axes whose voxels are finer than the coarsest ones by more than
% finer (C.thick), while any of them can be reduced, so that the voxels grow
% towards cubes before the coarse levels reduce every axis.
minext = 4;
sizes = n(1:3);
while size(sizes, 1) < levels
  m = sizes(end, :);
  next = round(m * reduction);
  shrink = next >= minext & next < m;
  if ~all(voxel == voxel(1))
    h = voxel .* n(1:3) ./ m;
    fine = h < max(h) / finer;
    if any(shrink & fine)
      shrink = shrink & fine;
    end
  end
  if ~any(shrink)
    break;
  end
  next(~shrink) = m(~shrink);
  sizes(end+1, :) = next; %#ok<AGROW>
end
end

function masks = maskpyramid(M, sizes, threads, share)
% The mask on every level (finest first) as single 0/1 volumes (a coarse
% voxel is in when the reduced mask is share or more there), or {} for
% none.
masks = {};
if isempty(M)
  return;
end
masks = cell(size(sizes, 1), 1);
masks{1} = single(full(M ~= 0));
for k = 2:size(sizes, 1)
  masks{k} = single(reduce(masks{k-1}, sizes(k, :), threads) >= share);
end
end

function s = thicksigmas(voxel, c)
% The Gaussian (voxels of each axis, 0 for none) by which both volumes are
% smoothed along the axes of thick slices: on every axis whose voxels are
% at least c.thick times as long as the smallest (as pyramidsizes tells
% the fine axes from the others), c.thicksigma times (r - 1) / (c.thickfull
% - 1) for voxels r times as long, at most c.thicksigma; none for cubic or
% near-cubic voxels. A thick voxel holds the anatomy averaged over its
% length; the warp interpolates linearly between the centres of two of
% them, which at a displacement of a fraction f of a voxel is the average
% over two voxels, f and 1 - f of the way off: a profile wider than the
% fixed volume's by up to a quarter of a voxel's variance. Where the
% anatomy changes fast along the axis (the vertex of a head cut across by
% the slices), the data term then takes the displacement along the axis as
% too short, towards whole voxels, and the other components make up for
% it: a tail of gross errors there (at the vertex, where the head's
% cross-section shrinks slice by slice, a shift across the slices reads as
% a growth in their plane). Smoothed, both profiles are more alike; the
% smoothing also takes detail along the axis from the data term, which
% costs a field that changes fast (the bench's steep pairs; a smoothness
% weight falling faster with the volume, see LEVELPLAN, wins that back),
% and where the global motion tilts the slices of one scan against the
% other's, the smoothing lengthens the mismatch of their profiles: FLOW3D
% then asks for less (C.tiltsigma, see its TILTEDSLICES).
s = c.thicksigma * min(1, (voxel - 1) / (c.thickfull - 1)) .* (voxel >= c.thick);
end

function g = slabprofile(t)
% The taps (offsets 0, 1, ... voxels) by which I1 is smoothed along an axis
% of I2's slices t voxels thick (the option 'thickness'): the mean profile
% of I2's voxels there. Each holds the anatomy averaged over a slice (the
% voxels within t / 2 of its centre, those at its edges by the share of
% them it covers) and interpolated linearly between the slices' centres t
% apart (the weights max(0, 1 - |x| / t) at offsets x), at a position
% within the slice that varies from voxel to voxel: on average, the
% convolution of the two. For t = 1 it is the identity, and it grows
% smoothly with t. I1, sharp along the axis, is smoothed to that profile,
% so that the data term compares the same anatomy (with the profiles
% unlike, the field takes the difference for motion). For odd t the
% slices' centres lie on I1's voxels and the profile is exact. A Gaussian
% of the same variance for odd t, (t^2 - 1) / 4 voxels^2, has tails the
% profile lacks: 2 to 8% more error on the bench's four mixed pairs of
% real anatomy, about the same on the texture of test_flow3d_mixed.
r = ceil(t / 2 - 0.5);
box = min(0.5, max(-0.5, t / 2 - (-r:r))) - max(-0.5, min(0.5, -t / 2 - (-r:r)));
q = ceil(t) - 1;
hat = 1 - abs(-q:q) / t;
g = conv(box, hat);
g = g((numel(g) + 1) / 2:end) / sum(g);
end

function g = gaussiantaps(sigma)
% The taps (offsets 0, 1, ... voxels) of a Gaussian of sigma voxels, out to
% 3 sigma.
g = exp(-(0:ceil(3 * sigma)) .^ 2 / (2 * sigma ^ 2));
end

function V = smoothalong(V, d, g)
% V smoothed along its dimension d by the symmetric kernel of taps g (at
% offsets 0 to r = numel(g) - 1 voxels); near the ends the kernel keeps
% only the taps that have a partner on the other side (renormalised), so
% that it stays centred on the voxel: within r of an end, r taps. In
% single, the taps added in a fixed order (the same bits on any machine).
n = size(V);
n(end+1:3) = 1;
m = n(d);
if m == 1
  return;
end
r = numel(g) - 1;
% reach(z): the taps each side voxel z keeps.
reach = min([(0:m-1)', (m-1:-1:0)', r * ones(m, 1)], [], 2);
mass = g(1) + 2 * cumsum([0, g(2:end)]);
w0 = single(g(1) ./ mass(reach + 1));
shape = [1 1 1];
shape(d) = m;
S = reshape(w0, shape) .* V;
to = {':', ':', ':'};
lo = to;
hi = to;
for j = 1:r
  z = find(reach >= j)';
  if isempty(z)
    break;
  end
  to{d} = z;
  lo{d} = z - j;
  hi{d} = z + j;
  wj = reshape(single(g(j + 1) ./ mass(reach(z) + 1)), [shape(1:d-1), numel(z), shape(d+1:end)]);
  S(to{:}) = S(to{:}) + wj .* (V(lo{:}) + V(hi{:}));
end
V = S;
end

function M = endslabs(M, n, thick, t, c)
% The mask of the data term (M, [] for all) less the first and last slab
% along every axis smoothed by thicksigmas (of 4 voxels or more): their
% smoothing along the axis has no taps beyond the volume (see
% smoothalong), so they are not smoothed as the slabs they are compared
% with in the other volume, which biases the displacement there. Likewise
% less the first and last ceil(t) voxels along every axis of the option
% 'thickness' whose slices are t >= c.thick voxels thick: there I1's
% profile (slabprofile) is cut short, and I2's outer slices hold the
% anatomy up to the volume's end, which I1 has no taps to match (on the
% bench's mixed pairs of nibabel's MRI, whose brain fills the volume,
% 3 to 6% of their error). The field is carried across them by the
% smoothness. M unchanged where that would leave no voxel. The levels'
% masks (and so each level's entry of the plan) hold these slabs'
% reduction.
cut = zeros(1, 3);
cut(thick > 0 & n(1:3) >= 4) = 1;
slabs = t >= c.thick;
cut(slabs) = max(cut(slabs), ceil(t(slabs)));
along = find(cut);
if isempty(along)
  return;
end
K = true(n(1:3));
if ~isempty(M)
  K = reshape(M ~= 0, n(1:3));
end
for d = along
  ends = {':', ':', ':'};
  ends{d} = [1:min(cut(d), n(d)), max(1, n(d) - cut(d) + 1):n(d)];
  K(ends{:}) = false;
end
if any(K(:))
  M = K;
end
end
