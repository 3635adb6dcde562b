function [u, v, w, info] = flow3d(I1, I2, varargin)
% FLOW3D  Dense 3-D displacement field between two volumes, coarse to fine.
%
%   [u, v, w] = flow3d(I1, I2)
%   [u, v, w, info] = flow3d(I1, I2, Name, Value, ...)
%
%   Estimates the displacement (u, v, w), in voxels, that carries the fixed
%   volume I1 onto the moving volume I2: I2(r + u, c + v, s + w) matches
%   I1(r, c, s), with u along the first dimension (rows), v along the second
%   (columns) and w along the third (slices).
%
%   The scheme is variational and coarse to fine. Both volumes are scaled
%   together to zero mean and unit standard deviation (so alpha means the
%   same on any intensity range), smoothed by sigma and reduced into a
%   pyramid by the factor scale (an axis too short to reduce, like the few
%   slices of a thin volume, is kept whole; the pyramid ends above a level
%   on which either volume is all but flat, a deviation below 0.01 of its
%   own at full size, as a fine texture is once reduced). From the coarsest level up, each
%   level warps I2 by the current field (trilinear values, as VOXSAMPLE's,
%   corrected for the second-order error of linear interpolation), builds the
%   motion tensor of the warped volume's derivatives (J11 = Ix^2,
%   J12 = Ix*Iy, ..., J14 = Ix*It, ...), integrated over a Gaussian of scale
%   rho, and solves for the increment with FLOWRELAX's solver once per warp; the
%   field is then carried to the next finer level. The sweep cap of those
%   calls doubles on each coarser level (it has an eighth of the voxels), so
%   that the solver's slow, smooth modes are finished where they are cheap.
%   Points warped outside the
%   volume are left out of the data term. The robust data term weighs each
%   voxel by the Charbonnier weight 1/sqrt(1 + (It/0.2)^2) of the residual It
%   that the current field leaves (lagged weights), which damps outliers.
%   Noise is estimated in both volumes (after the scaling); above a noise of
%   0.02 (in units of the scaled volumes) rho and alpha grow with it: by half
%   and twofold, respectively, at a noise of 0.27. Fine-scale energy counts
%   as noise only where it is well above what the volume's structure shows
%   at half the resolution (white noise on resolved structure); detail that
%   reaches the voxel size, as in a scan at its own resolution, carries the
%   motion and is not smoothed away.
%
%   With intensity 'local', each warp first maps I1 onto the intensities of
%   the warped I2 by a least-squares fit I2 = a I1 + b over a Gaussian window
%   (6% of the level's mean extent; where that is 5 voxels or more, its sums
%   are formed on a grid of blocks of a few voxels) around each voxel, and
%   the data term compares with that: a smooth gain or bias field between
%   the scans (a coil's sensitivity, another session) then does not pass for
%   motion.
%   Where the structure of the volumes is as coarse as the window, though,
%   the fit also explains away part of the motion. So by default (intensity
%   'auto') flow3d estimates the motion both ways from the coarsest level of
%   the pyramid to the third from the finest (a quarter of the full size at
%   the default scale), matches intensities only when that leaves the
%   gradients of the warped I2 in better agreement with those of I1 (by 2%),
%   and goes on from there the way it took (so its field is that of the
%   intensity option it chose); info.intensity says which way was taken.
%
%   Two contrasts (a T1 and a T2, FLAIR or PD scan of one head): with
%   intensity 'structure' each volume is scaled to zero mean and unit
%   deviation on its own (two contrasts share no scale), the coarse levels
%   compare structural descriptors of the two volumes, and the fine ones I2
%   with I1 mapped onto I2's intensities. The descriptor of a volume (FLOWLEVEL 'describe') has 12
%   channels, one per pair of the six neighbours at right angles: how alike
%   the patches around the two are (their squared difference over a
%   Gaussian patch of 0.7 voxels), relative to the local variation (held
%   above the square of the volume's fine-scale energy, so that noise one
%   scan has and the other not reads as flat), through e^-x. It is the same
%   for any contrast of one structure, and for its scale and sign. The
%   descriptors of the full-size volumes are reduced into the pyramid; on
%   those levels the motion tensor is the sum of the channels' (robust
%   weights of width 0.05 on each) and the smoothness weight 64 alpha. The
%   finest level, and any other of 2^18 voxels or more, compare
%   intensities: at each warp I1 is mapped by the mean of the warped I2 over
%   each of 64 bins of I1's values (any function of I1, as the correlation
%   ratio fits it), then matched to I2 by a local gain and offset as with
%   'local', with a smoothness weight of 16 alpha and twice the warps.
%   On a coarse level the tissues' partial volumes mix (CSF and white
%   matter averaged look like grey matter in a T1, not in a T2), and the
%   descriptors hold better there; on a fine one the map uses every edge.
%   The global motion is estimated on the data term of its levels too (and
%   kept when it leaves less than three quarters of the residual of no
%   motion). Making the descriptors holds one volume's 12 channels at full
%   size (48 bytes per voxel) more, and the call takes 2 to 3 times as long
%   as on one contrast. By default (intensity 'auto') flow3d takes
%   'structure' when the joint intensities of the pyramid's levels show two
%   contrasts: on some level of 1000 to 2^20 voxels, either volume's
%   intensities are explained far better by some function of the other's
%   than by an increasing linear one (1 - r^2 more than 1.5 times
%   1 - eta^2, r the correlation, eta^2 the correlation ratio over 32 bins
%   of equal count; a negative r counts as 0). The test reads no data term,
%   and pairs of one contrast (with a gain, noise or a motion: ratios of 0.5
%   to 1.2) keep the way described above, to the bit.
%
%   Global motion: before the levels, flow3d estimates a rigid motion of
%   the moving volume (a head that moved between two sessions), by
%   Gauss-Newton steps on the robust data term from the coarsest level of
%   2000 voxels or more to the third level from the finest (a quarter of the
%   full size), and keeps it when it leaves less than half the residual
%   there that no motion leaves (a global motion, not the rigid part of a
%   motion that is not rigid, which the field takes better). The levels then
%   estimate the field beyond it: they warp by
%   the rigid motion plus the field, and their smoothness is that of the
%   field beyond the rigid motion, so a rotation costs nothing anywhere.
%   info.affine gives the motion and (u, v, w) include it. 'affine', false
%   leaves it out.
%
%   Voxel size: 'spacing' gives the size of the voxels along the three axes
%   (hdr.pixdim of a NIfTI header, see NIIREAD); only the ratios matter, so
%   cubic voxels of any size give the result of the default [1 1 1] to the
%   bit, and the field is in voxels either way. With voxels that are not
%   cubic:
%   - the pyramid first reduces only the axes whose voxels are finer than
%     the coarsest ones by more than 1.5 (the rows and columns of thick
%     slices), until the voxels are near cubes, and then every axis;
%   - the smoothness weighs the displacement in units of the smallest voxel
%     on every component (a step of a thick slice is a long way), with
%     alpha times the square root of the voxel's volume in smallest voxels
%     (a long voxel is one measurement of more of the field);
%   - the displacement along an axis of voxels r times as long as the
%     smallest, which the data resolve only to that length, is held r times
%     smoother than the other components;
%   - the rigid motion is rigid in millimetres, and the window of intensity
%     'local' is as long in millimetres on every axis.
%   rho stays in voxels of each level: integrating over the same millimetres
%   on every axis made a whole head of thick slices worse in the
%   measurements that chose the defaults.
%
%   After each level the field is checked: values that are not finite, a
%   displacement beyond the global motion longer than a quarter of the
%   level's largest extent, or a
%   mean residual that grew over the level (by more than a tenth and more
%   than 0.01, on a level of 1000 voxels or more) mean that the level
%   diverged. flow3d then warns (identifier
%   flow3d:diverged), returns the field the last sound level ended with,
%   carried to full size (the global motion alone when the coarsest level
%   diverged), and says so in info. When the finest level ends with a field
%   that fits the pair worse than no motion, or than the global motion alone
%   (its mean residual, by the data term the levels used, above the better
%   of theirs by more than a tenth and more than 0.01, on 1000 voxels or
%   more), flow3d warns (identifier flow3d:fit) and says what to try; it
%   returns the field. info.fit gives the three residuals.
%   The defaults were chosen by measurement on pairs made from an anatomical
%   MRI with known fields (bench/peers in the source tree).
%
%   Memory and time: the work is done in single precision, by FLOWLEVEL,
%   flow3d's compiled module, on 'threads' threads: normalisation, noise,
%   pyramid, and per warp the warp and its correction, the intensity
%   matching, the motion tensor and its integration, the increment (by
%   FLOWRELAX's solver, its sweeps shared among the threads as a wavefront
%   of blocks of rows, with FLOWRELAX's increments to the bit; its stop test
%   sums the changes in double row by row, so it may run another count of
%   sweeps than FLOWRELAX where a sweep's mean change lies within rounding
%   of the threshold) and the field's update. At its
%   peak the call holds about 67 bytes per voxel besides the two inputs (the
%   nine tensor fields and the new field in FLOWLEVEL, the field it starts
%   from): 256x256x176 (11.5 M voxels) in about 0.8 GB, 512x512x300 (78.6 M)
%   in about 5.3 GB. The finest level's scaled volumes are made from single
%   inputs in each warp rather than held; inputs of other classes, or a
%   'sigma' above 0, hold them: 8 bytes per voxel more. The time grows
%   linearly with the voxels; on a 2.8 GHz server about 0.66 us a voxel on
%   one core and 0.18 us on 15 (the solver's share falls from about 60% to
%   under 30%; it is bound by the memory's bandwidth from about 8 threads
%   on); bench/flow3d_scale.m in the source tree measures time and memory
%   with any thread count.
%
%   Inputs
%     I1, I2    real numeric (or logical) arrays of the same size, 3-D, or
%               2-D for a volume of one slice; finite, non-empty. Any class;
%               the work is done in single precision.
%
%   Options (Name, Value)
%     'alpha'    smoothness weight, > 0. Default 0.0075.
%     'levels'   most pyramid levels, a whole number >= 1. Default 6. The
%                pyramid stops early when no axis can be reduced further.
%     'scale'    size ratio between levels, in (0, 1). Default 0.5.
%     'warps'    warps (and solves) per level, >= 1. Default 2.
%     'sweeps'   sweep cap of each solve on the finest level, >= 1
%                or Inf; it doubles on each coarser level. Default 15.
%     'omega'    relaxation factor, in (0, 2). Default 1.8.
%     'sigma'    Gaussian pre-smoothing of both volumes, in voxels, >= 0.
%                Default 0 (none).
%     'rho'      Gaussian integration scale of the motion tensor, in voxels
%                of each level, >= 0 (0: none). Default 2.
%     'robust'   true for the robust (Charbonnier) data term, false for the
%                quadratic one. Default true.
%     'intensity' 'same': the scans share their intensities up to one scale
%                and offset; 'local': they may differ by a smooth gain and
%                offset; 'structure': they show one anatomy in two
%                contrasts; 'auto' (default): 'structure' when the joint
%                intensities show two contrasts, else 'same' or 'local', as
%                a coarse trial of both shows (see above).
%     'affine'   true (default) to estimate the global rigid motion first,
%                false for none (see above).
%     'spacing'  voxel size along rows, columns and slices, three positive
%                numbers (any unit; only their ratios matter). Default
%                [1 1 1].
%     'mask'     the voxels of I1 that give a data term: a logical (or 0/1
%                numeric) array of I1's size, not all false, or [] (default)
%                for all. Voxels outside it (a lesion only one scan has, a
%                scalp that moved otherwise) count neither in the global
%                motion nor in the levels' data term, and the smoothness
%                carries the field across them. A coarse voxel counts when
%                half of it or more lies in the mask.
%     'threads'  threads of FLOWLEVEL, a whole number from 0 to 1024; 0
%                (default): one per processor the process may use (its CPU
%                affinity). Levels under 64 k voxels use one. The result is
%                the same to the bit for any count.
%     'display'  'off' (default); 'iter': one line per level and warp (per
%                level only, on the levels of the trial of 'auto'); 'level':
%                one line per level, as each ends (those of the trial of
%                'auto' when the trial ends), to follow a long call.
%
%   Outputs
%     u, v, w   single arrays of I1's size: the displacement along rows,
%               columns and slices, in voxels (w is 0 for 2-D inputs).
%     info      struct: options (the options given), affine (the global
%               motion, 4-by-4: the subscript [r; c; s; 1] of I1 goes to
%               the point affine * [r; c; s; 1] of I2, in voxels, 1-based;
%               eye(4) for none), intensity ('same', 'local' or
%               'structure', the way taken), noise (the noise
%               estimated, in units of the scaled volumes), alpha and rho
%               (the values used, after the noise), diverged (the number of
%               the level that diverged, counted from the coarsest, or 0),
%               kept (the number of the level whose field is returned),
%               fit (the mean residual of the finest level with the field,
%               with no motion and with the global motion alone, NaN where
%               there is none or the finest level did not end soundly),
%               time (seconds), and
%               levels, a struct array from coarsest to finest with fields
%               size, warps, sweeps (the sweep cap of each solve), ran (the
%               sweeps each solve ran: the solver stops earlier once its
%               mean change per voxel is below 1e-4 voxels), time (seconds),
%               solver (the seconds of those in FLOWRELAX's kernel),
%               before and after (the mean absolute residual
%               |I2(x + d) - I1(x)| of the scaled volumes over the points
%               that stay inside, at the level's resolution, with the field
%               the level starts from and the field it ends with; with
%               intensity 'local', against the matched I1). A level that
%               diverged is the last one listed. folding, the fraction of
%               voxels where the field folds (the Jacobian determinant of
%               x -> x + d(x) is at most 0, see FLOWJACOBIAN), and jacobian,
%               that determinant's smallest and largest value.
%
%   Errors (identifiers)
%     flow3d:class     an image that is not numeric or logical
%     flow3d:complex   a complex image
%     flow3d:empty     an empty image
%     flow3d:size      images of different sizes, of more than 3 dimensions,
%                      or too large for the modules (2^31 elements or more,
%                      an extent above 2^24)
%     flow3d:finite    an image holding NaN or Inf
%     flow3d:option    an unknown option or a malformed Name/Value list
%     flow3d:value     an option value of the wrong kind or out of range
%     flow3d:mask      a mask that leaves no voxel
%
%   Warnings (identifiers)
%     flow3d:diverged  a level diverged (see above)
%     flow3d:fit       the field fits the pair worse than no motion or the
%                      global motion alone (see above)
%
%   Example
%     [r, c, s] = ndgrid(1:40, 1:48, 1:32);
%     pattern = @(r, c, s) sin(r / 3) .* cos(c / 4) + sin(s / 5 + r / 7);
%     I1 = pattern(r, c, s);
%     I2 = pattern(r - 0.6, c + 0.4, s - 0.3);   % I2(x + d) = I1(x)
%     [u, v, w] = flow3d(I1, I2);
%     disp([median(u(:)), median(v(:)), median(w(:))])   % about 0.6 -0.4 0.3
%     % I2 warped onto I1 (X takes the columns, Y the rows):
%     I2w = voxsample(single(I2), single(c) + v, single(r) + u, single(s) + w);
%
%   See also FLOWWARP, FLOWJACOBIAN, FLOWRELAX, VOXSAMPLE, FLOWLEVEL.

t0 = tic;
checkimage(I1, 'I1');
checkimage(I2, 'I2');
if ~isequal(size(I1), size(I2))
  error('flow3d:size', 'flow3d: I1 and I2 must have the same size (%s and %s).', ...
        sizestr(size(I1)), sizestr(size(I2)));
end
if ndims(I1) > 3
  error('flow3d:size', 'flow3d: I1 and I2 must be 2-D or 3-D arrays, not %s.', ...
        sizestr(size(I1)));
end
if numel(I1) >= 2^31 || any(size(I1) > 2^24)
  % The modules index in 32 bits and take coordinates in single precision.
  error('flow3d:size', ['flow3d: I1 and I2 must have fewer than 2^31 elements ' ...
        'and no extent above 2^24 (they are %s).'], sizestr(size(I1)));
end
opt = parseoptions(varargin);
checkmask(opt.mask, size(I1));

shape = size(I1);
n = size(I1);
n(end+1:3) = 1;
% The scaled volumes' pyramid, finest first, held until the levels are done
% (the coarser levels together hold a seventh of the finest one's voxels).
% Two contrasts ('auto' decides on the pyramid of the volumes scaled
% together) share no intensity scale: their pyramid is made again, each
% volume scaled on its own. Their coarse levels compare the volumes'
% structural descriptors, reduced from those of the full-size volumes; the
% fine levels (see mappedlevels) the intensities, I1's mapped onto I2's by
% the warp.
opt.structure = strcmp(opt.intensity, 'structure');
[P1, P2, sizes, noise, opt] = pyramidof(I1, I2, n, opt);
if strcmp(opt.intensity, 'auto') && twocontrasts(P1, P2, sizes, opt)
  P1 = [];
  P2 = [];
  opt.structure = true;
  [P1, P2, sizes, noise, opt] = pyramidof(I1, I2, n, opt);
end
nlev = size(sizes, 1);
% Noise in either volume calls for more integration and more smoothness.
boost = max(0, noise - opt.noisefloor) / opt.noisestep;
rho = opt.rho * (1 + boost / 2);
alpha = opt.alpha * (1 + boost);
weight = singleweight(alpha);
opt.mapped = false(nlev, 1);
opt.alphas = weight * ones(nlev, 1);
if opt.structure
  opt.mapped = mappedlevels(sizes, opt);
  [P1, P2] = describepyramid(P1, P2, sizes, opt);
  opt.alphas(:) = singleweight(alpha * opt.structurealpha);
  opt.alphas(opt.mapped) = singleweight(alpha * opt.mappedalpha);
  opt.affinekeep = opt.structurekeep;
end
opt.mask = [];
% The field is kept times the gain (see tensorargs): flowrelax solves for
% that multiple of the increment, and holding the field so spares three
% scaled copies of it at every solve.
ginv = single(1 / opt.gain);
% The global motion first, on the coarse levels: the field is estimated
% beyond it, and its smoothness is that of the field beyond it.
affine = eye(4);
if opt.affine
  affine = globalmotion(P1, P2, sizes, opt);
end
S = struct('u', [], 'v', [], 'w', [], 'at', nlev + 1, 'affine', affine, ...
           'levels', struct('size', {}, 'warps', {}, 'sweeps', {}, 'ran', {}, 'time', {}, ...
                            'solver', {}, 'before', {}, 'after', {}), ...
           'kept', 0, 'diverged', 0, 'why', '');
ks = nlev:-1:1;
modes = {'same', 'local'};
if strcmp(opt.intensity, 'auto') && ~opt.structure && nlev >= opt.probe
  % Both ways from the coarsest level to the level probe from the finest;
  % the way chosen there goes on from where it stands.
  [opt.local, S] = choosematch(S, P1, P2, sizes, opt, weight, rho, ginv);
  ks = opt.probe-1:-1:1;
  if opt.iter
    for q = 1:numel(S.levels)
      L = S.levels(q);
      fprintf('level %d/%d  %s  residual %.5f -> %.5f  %.3f s (intensity ''%s'')\n', ...
              q, nlev, sizestr(L.size), L.before, L.after, L.time, ...
              modes{opt.local + 1});
    end
  end
end
if isempty(S.why)
  S = descend(S, P1, P2, sizes, ks(ks > 1), opt, weight, rho, ginv);
end
% How well the field fits the pair, against no motion and the global
% motion alone, by the residual of the data term the levels used (NaN where
% the finest level does not end soundly).
fit = NaN(1, 3);
if isempty(S.why) && any(ks == 1)
  % The residuals of the two motions need no field: taken while the finest
  % level's scaled volumes are held.
  o = levelterm(opt, 1);
  o.r = levelratio(sizes, 1, opt.ratio);
  motions = fitmotions(P1{1}, P2{1}, affine, o);
  o = [];
  % The coarse levels are done: only the finest is held through its warps,
  % and where flowlevel can scale the inputs in each call (see pyramidof),
  % not even that: the warps read I1 and I2, which the caller holds anyway.
  P1(2:end) = {[]};
  P2(2:end) = {[]};
  if ~isempty(opt.inputscaling)
    P1{1} = I1;
    P2{1} = I2;
    opt.scaling = opt.inputscaling;
  end
  if ~isempty(opt.masks)
    opt.masks(2:end) = {[]};
  end
  S = descend(S, P1, P2, sizes, 1, opt, weight, rho, ginv);
  if isempty(S.why)
    fit = [S.levels(end).after, motions];
  end
end
P1 = [];
P2 = [];
if ~isempty(S.why)
  if S.kept > 0
    what = sprintf('the field of level %d is kept', S.kept);
  else
    what = 'a zero field is returned';
    if ~isequal(affine, eye(4))
      what = 'the global motion alone is returned';
    end
  end
  warning('flow3d:diverged', 'flow3d: level %d of %d (%s) diverged: %s; %s.', ...
          S.diverged, nlev, sizestr(S.levels(end).size), S.why, what);
end
ref = min(fit(2:3));
if prod(n) >= 1000 && fit(1) > ref + max(0.1 * ref, 0.01)
  what = 'no motion';
  if fit(3) < fit(2)
    what = 'the global motion alone';
  end
  if opt.structure
    hint = 'a larger ''alpha'' or fewer ''levels''';
  else
    hint = ['''intensity'', ''structure'' for scans of two contrasts, ''intensity'', ' ...
           '''local'' for a gain between them, or a larger ''alpha'''];
  end
  warning('flow3d:fit', ['flow3d: the field fits the pair worse than %s (a mean residual ' ...
          'of %.4g against %.4g); try %s.'], what, fit(1), ref, hint);
end
% Back to full size: the field of the last sound level, carried up.
S = carry(S, sizes, 1, opt);
u = S.u;
v = S.v;
w = S.w;
levels = S.levels;
diverged = S.diverged;
kept = S.kept;
S = [];
% The field in voxels, with the displacement of the global motion.
T = [];
if ~isequal(affine, eye(4))
  T = affine(1:3, :);
end
[u, v, w] = flowlevel('finish', u, v, w, 'scale', double(ginv), 'motion', T, ...
                      'threads', threadsfor(n, opt));
u = reshape(u, shape);
v = reshape(v, shape);
w = reshape(w, shape);
way = modes{opt.local + 1};
if opt.structure
  way = 'structure';
end
info = struct('options', rmfield(opt, {'iter', 'epsilon', 'gain', 'correct', 'local', 'structure', ...
                                       'patch', 'contrastratio', 'structurealpha', 'structureepsilon', ...
                                       'structurekeep', 'structurefloor', 'mapped', 'alphas', ...
                                       'mappedmin', 'mappedbins', 'mappedalpha', 'mappedwarps', 'mappedlocal', 'bins', ...
                                       'basewarps', 'intensityepsilon', ...
                                       'window', 'shrink', 'noisefloor', 'noisestep', 'noiseratios', ...
                                       'farthest', 'probe', 'margin', 'affinesweeps', 'affinestep', ...
                                       'affinemin', 'affinekeep', 'flat', 'T', 'ratio', 'r', 'mask', 'masks', ...
                                       'inputscaling', 'scaling'}), ...
              'affine', affine, 'intensity', way, 'noise', noise, 'alpha', alpha, 'rho', rho, 'diverged', diverged, ...
              'kept', kept, 'fit', fit, 'time', toc(t0), 'levels', levels, 'folding', NaN, ...
              'jacobian', [NaN NaN]);
if nargout > 3
  D = flowjacobian(u, v, w);
  info.folding = mean(D(:) <= 0);
  info.jacobian = [min(D(:)), max(D(:))];
end
end

% ---------------------------------------------------------------------------

function [local, S] = choosematch(S, P1, P2, sizes, opt, alpha, rho, ginv)
% Whether to match intensities (intensity 'auto'), and the state of the way
% taken: both ways run from the coarsest level to the level probe from the
% finest, and the way whose field leaves the smaller difference between the
% gradients of the warped I2 and of I1 there is taken ('local' only when it
% is better by the margin). The gradients ignore a smooth offset between the
% scans: where a gain was taken for motion, they disagree; where the
% matching explained motion away, they do too.
k = opt.probe;
A = P1{k};
B = P2{k};
m = sizes(k, :);
opt.iter = false;
T = cell(1, 2);
g = zeros(1, 2);
for q = 1:2
  opt.local = q == 2;
  T{q} = descend(S, P1, P2, sizes, numel(P1):-1:k, opt, alpha, rho, ginv);
  F = carry(T{q}, sizes, k, opt);
  opt.T = levelaffine(S.affine, sizes(1, :), m);
  opt.mask = levelmask(opt, k);
  opt.r = levelratio(sizes, k, opt.ratio);
  warp = warpargs(ginv, m, opt);
  [W, ~, inside] = flowlevel('warp', B, A, F.u, F.v, F.w, warp{:});
  F = [];
  for d = find(m > 1)
    e = abs(diff(W, 1, d) - diff(A, 1, d));
    hi = slab(d, 2, m(d));
    lo = slab(d, 1, m(d) - 1);
    both = inside(hi{:}) & inside(lo{:});
    g(q) = g(q) + mean(e(both));
  end
end
local = g(2) < (1 - opt.margin) * g(1);
S = T{local + 1};
end

function S = descend(S, P1, P2, sizes, ks, opt, alpha, rho, ginv)
% The levels ks (coarse to fine) from the state S: its field (times the
% gain, at the size of level S.at; empty before the coarsest level), the
% levels run so far (info.levels), the last sound one (kept) and, when a
% level diverged, its number (diverged), the reason (why) and the field that
% level started from.
nlev = size(sizes, 1);
for k = ks
  tl = tic;
  m = sizes(k, :);
  % The field the level starts from, kept at its size (an eighth of this
  % level's) in case this level diverges.
  C = S;
  S = carry(S, sizes, k, opt);
  u = S.u;
  v = S.v;
  w = S.w;
  S.u = [];
  S.v = [];
  S.w = [];
  A = P1{k};
  B = P2{k};
  opt = levelterm(opt, k);
  alpha = opt.alphas(k);
  opt.T = levelaffine(S.affine, sizes(1, :), m);
  opt.mask = levelmask(opt, k);
  opt.r = levelratio(sizes, k, opt.ratio);
  before = NaN;
  solver = 0;
  % The sweep cap doubles on each coarser level (an eighth of the voxels):
  % there the solver's slow, smooth modes are cheap to finish.
  sweeps = opt.sweeps * 2^(k - 1);
  % One warp: the motion tensor at the field, the solver's increment on it
  % (FLOWRELAX's kernel), the field plus the increment, and whether it is
  % finite and its longest displacement (for the divergence check).
  step = [tensorargs(ginv, m, opt, rho), ...
          {'sweeps', sweeps, 'alpha', levelweight(alpha, opt.r), 'omega', opt.omega, ...
           'units', solverunits(opt.r)}];
  ran = zeros(1, opt.warps);
  for j = 1:opt.warps
    tw = tic;
    [u, v, w, res, extent] = flowlevel('step', B, A, u, v, w, step{:});
    solver = solver + extent(3);
    ran(j) = extent(4);
    if j == 1
      before = res;
    end
    if opt.iter && strcmp(opt.display, 'iter')
      fprintf('level %d/%d  %s  warp %d/%d  residual %.5f  %.3f s\n', ...
              nlev - k + 1, nlev, sizestr(m), j, opt.warps, res, toc(tw));
    end
  end
  % The residual the level leaves, and whether its field is to be trusted.
  warp = warpargs(ginv, m, opt);
  after = flowlevel('residual', B, A, u, v, w, warp{:});
  A = [];
  B = [];
  why = divergence(extent, m, before, after, opt.farthest);
  S.levels(end+1) = struct('size', m, 'warps', opt.warps, ...
                           'sweeps', repmat(sweeps, 1, opt.warps), 'ran', ran, ...
                           'time', toc(tl), 'solver', solver, 'before', before, 'after', after);
  if opt.iter
    fprintf('level %d/%d  %s  residual %.5f -> %.5f  %.3f s\n', nlev - k + 1, nlev, ...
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

function r = fitmotions(A, B, affine, opt)
% [none, global]: the residual of no motion on the finest level and that of
% the global motion alone (NaN without one), with the warp and the data term
% of the levels.
opt.mask = levelmask(opt, 1);
T = [];
if ~isequal(affine, eye(4))
  T = affine(1:3, :);
end
r = motionresiduals(A, B, T, opt);
end

function r = motionresiduals(A, B, T, opt)
% [none, moved]: the mean residual of the level's volumes A and B with no
% field, without any motion and with the motion T (the level's 3-by-4 map;
% NaN for [], which is not warped), by warpargs' warp and data term.
m = size(A);
m(end+1:3) = 1;
m = m(1:3);
z = zeros(m, 'single');
opt.T = [];
warp = warpargs(0, m, opt);
r = [flowlevel('residual', B, A, z, z, z, warp{:}), NaN];
if ~isempty(T)
  opt.T = T;
  warp = warpargs(0, m, opt);
  r(2) = flowlevel('residual', B, A, z, z, z, warp{:});
end
end

function two = twocontrasts(P1, P2, sizes, opt)
% Whether the volumes show one anatomy in two contrasts (T1 and T2, say): on
% some level of the pyramid, the intensities of either volume are explained
% by those of the other far better by any function than by an increasing
% linear one. The test is of the joint intensities alone, not of a data
% term: the correlation ratio eta^2 (over 32 bins of equal count, the better
% of the two ways) against the squared correlation r^2 (0 when r is
% negative), on every level of 1000 to 2^20 voxels (or the coarsest, when
% none is; over every voxel, or a regular sample of about 2^14): two
% contrasts when on any of them 1 - r^2 > contrastratio (1 - eta^2). A coarse level keeps the relation of large structures under
% a motion of several voxels, a fine one that of a fine texture. One
% contrast with a gain, noise or a motion gives ratios of 0.5 to 1.2 on
% every level; two contrasts, 1.5 to 7 on the best.
ks = find(prod(sizes, 2) >= 1000 & prod(sizes, 2) <= 2^20)';
if isempty(ks)
  ks = size(sizes, 1);
end
two = false;
for k = ks
  % Every voxel, or every few, up to about 2^14 of them (in the order of
  % the grid).
  take = 1:ceil(prod(sizes(k, :)) / 2^14):prod(sizes(k, :));
  a = double(P1{k}(take)');
  b = double(P2{k}(take)');
  M = levelmask(opt, k);
  if ~isempty(M)
    a = a(M(take) ~= 0);
    b = b(M(take) ~= 0);
  end
  if numel(a) < 64 || ~(std(a) > 0 && std(b) > 0)
    continue;
  end
  r = max(0, corr(a, b));
  eta = max(correlationratio(b, a), correlationratio(a, b));
  if 1 - r ^ 2 > opt.contrastratio * (1 - eta)
    two = true;
    return;
  end
end
end

function e = correlationratio(y, x)
% The share of the variance of y that its mean over each of 32 bins of x
% of equal count explains.
n = numel(x);
[~, order] = sort(x);
bin = zeros(n, 1);
bin(order) = floor((0:n-1)' * 32 / n) + 1;
mu = accumarray(bin, y) ./ accumarray(bin, 1);
e = 1 - sum((y - mu(bin)) .^ 2) / sum((y - mean(y)) .^ 2);
end

function [P1, P2, sizes, noise, opt] = pyramidof(I1, I2, n, opt)
% The pyramids of the volumes, scaled to zero mean and unit deviation
% together (or, with opt.structure, each on its own) and smoothed by sigma,
% their sizes, the noise of either (in units of the scaled volumes) and the
% masks' pyramid in opt.masks. A level on which either volume is all but
% flat (the detail of both reduced away, a deviation below opt.flat of the
% volume's own at full size) says nothing of the motion, yet its field
% would take whatever is left there (a gain only one scan has): a
% displacement the smoothness does not hold back, which the finer levels
% inherit. The pyramid ends above such levels.
if opt.structure
  [A, ~, sa] = normalise(I1, I1, n, opt);
  [B, ~, sb] = normalise(I2, I2, n, opt);
else
  [A, B, sa] = normalise(I1, I2, n, opt);
  sb = sa;
end
% The finest level's volumes are the inputs scaled, and so flowlevel can
% make them in each warp from the inputs (the same bits), which frees their
% 8 bytes a voxel at the finest level's peak; not from volumes smoothed or
% of another class than single, which the module does not take.
opt.inputscaling = [];
if opt.sigma == 0 && isa(I1, 'single') && isa(I2, 'single')
  opt.inputscaling = [sb sa];
end
if opt.sigma > 0
  A = flowlevel('smooth', A, 'sigma', opt.sigma, 'threads', threadsfor(n, opt));
  B = flowlevel('smooth', B, 'sigma', opt.sigma, 'threads', threadsfor(n, opt));
end
noise = max(noiselevel(A, n, opt), noiselevel(B, n, opt));
sizes = pyramidsizes(n, opt.levels, opt.scale, opt.ratio);
nlev = size(sizes, 1);
P1 = cell(nlev, 1);
P2 = cell(nlev, 1);
P1{1} = A;
P2{1} = B;
A = [];
B = [];
for k = 2:nlev
  P1{k} = reduce(P1{k-1}, sizes(k, :), opt);
  P2{k} = reduce(P2{k-1}, sizes(k, :), opt);
end
% (The deviations at full size from every seventh voxel: a threshold needs
% no more.)
spread = [std(P1{1}(1:7:end)), std(P2{1}(1:7:end))];
while nlev > 1 && (std(P1{nlev}(:)) < opt.flat * spread(1) || std(P2{nlev}(:)) < opt.flat * spread(2))
  P1(nlev) = [];
  P2(nlev) = [];
  sizes(nlev, :) = [];
  nlev = nlev - 1;
end
opt.masks = maskpyramid(opt.mask, sizes, opt);
end

function mapped = mappedlevels(sizes, opt)
% The levels of intensity 'structure' that compare mapped intensities: the
% finest, and every other of mappedmin voxels or more. Mapping I1 by a
% function of its own needs the two scans' tissues apart; on a coarse level
% their partial volumes mix (CSF and white matter averaged look like grey
% matter in a T1 and not in a T2), and the descriptors hold better there.
mapped = prod(sizes, 2) >= opt.mappedmin;
mapped(1) = true;
end

function o = levelterm(o, k)
% The data term of level k: with intensity 'structure', the descriptors'
% robust width, or on a level of mapped intensities the intensities' own and
% the bins of the map, and warps times mappedwarps there.
if ~o.structure
  return;
end
if o.mapped(k)
  o.epsilon = o.intensityepsilon;
  o.bins = o.mappedbins;
  o.warps = o.basewarps * o.mappedwarps;
  o.local = o.mappedlocal;
else
  o.epsilon = o.structureepsilon;
  o.bins = 0;
  o.warps = o.basewarps;
  o.local = false;
end
end

function [P1, P2] = describepyramid(P1, P2, sizes, opt)
% The pyramids of intensity 'structure': on the levels not mapped (see
% mappedlevels), the structural descriptors of the full-size volumes (see
% FLOWLEVEL 'describe') reduced to the level, in place of the volumes. Each
% volume's local variation is held above the square of its fine-scale
% energy, so that where one volume shows only noise (the background of a
% clean scan and a noisy one) its descriptor is near the flat one of the
% other.
if all(opt.mapped)
  return;
end
n = sizes(1, :);
for q = 1:2
  if q == 1
    P = P1;
  else
    P = P2;
  end
  fine = flowlevel('noise', P{1}, 'floor', 1e30, 'threads', threadsfor(n, opt));
  % The finest level is always mapped: the descriptor of the full-size
  % volume comes reduced to the second.
  D = flowlevel('describe', P{1}, 'sigma', opt.patch, 'floor', opt.structurefloor * fine(1) ^ 2, ...
                'size', sizes(2, :), 'threads', threadsfor(n, opt));
  for k = 2:numel(P)
    if k > 2
      D = reduce(D, sizes(k, :), opt);
    end
    if ~opt.mapped(k)
      P{k} = D;
    end
  end
  D = [];
  if q == 1
    P1 = P;
  else
    P2 = P;
  end
  P = [];
end
end

function T = levelaffine(affine, n, m)
% The global motion affine (on the grid of size n) on the grid of a level of
% size m, as the 3-by-4 map of a level's subscripts to the points of the
% moving volume; [] for no motion. A level's voxel x spans the full-size
% positions X = s x + o, s = n ./ m, o = (1 - s) / 2 (see centres).
if isequal(affine, eye(4))
  T = [];
  return;
end
L = levelmap(n, m);
T = L \ affine * L;
T = T(1:3, :);
end

function L = levelmap(n, m)
% The 4-by-4 map of the subscripts of a level of size m to the full-size
% positions (grid of size n) that its voxels span the centres of.
sc = n(:) ./ m(:);
L = [diag(sc), (1 - sc) / 2; 0 0 0 1];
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

function affine = globalmotion(P1, P2, sizes, opt)
% The affine motion of the moving volume (4-by-4, on the full-size grid: a
% subscript x of I1 goes to the point affine * [x; 1] of I2), estimated from
% the coarsest level of at least affinemin voxels to the level probe from
% the finest (or the finest, on a short pyramid). On each level, Gauss-Newton
% steps on the robust data term: the warped moving volume W and its
% derivatives give the affine increment E of least weighted squares
% (W(E x) = I1(x) to first order, Charbonnier weights as the flow's), composed
% into the motion, until an increment moves no voxel by more than
% affinestep or after affinesweeps steps.
nlev = size(sizes, 1);
affine = eye(4);
last = min(opt.probe, nlev);
first = find(prod(sizes, 2) >= opt.affinemin, 1, 'last');
if isempty(first) || first < last
  first = last;
end
o = opt;
o.local = false;
for k = first:-1:last
  m = sizes(k, :);
  A = P1{k};
  B = P2{k};
  o = levelterm(o, k);
  z = zeros(m, 'single');
  % Coordinates about the centre in millimetres, in units of half the mean
  % extent, so that the unknowns are of one scale and a rotation is one.
  hk = opt.ratio(:) .* sizes(1, :)' ./ m(:);
  hs = mean(hk .* m(:)) / 2;
  sx = hk / hs;
  cen = (m(:) + 1) / 2;
  Sx = [diag(1 ./ sx), cen; 0 0 0 1];
  L = levelmap(sizes(1, :), m);
  for it = 1:opt.affinesweeps
    o.T = levelaffine(affine, sizes(1, :), m);
    o.mask = levelmask(opt, k);
    if isempty(o.T)
      o.T = [eye(3), zeros(3, 1)];
    end
    % The normal equations of the step (in FLOWLEVEL): a small rotation omega
    % and a shift d move the point y by omega x y + d, so the derivative of
    % the warped volume along omega is y x g (g its gradient), and the step
    % minimises the robust (Charbonnier) sum of its linearised residuals.
    rigid = [warpargs(0, m, o), {'epsilon', o.epsilon, 'centre', cen, 'spacing', sx}];
    [H, b] = flowlevel('rigid', B, A, z, z, z, rigid{:});
    % A little damping keeps the unknowns that the volume does not
    % determine (those of a thin axis) at 0.
    p = (H + (1e-6 * max(diag(H)) + realmin) * eye(numel(b))) \ b;
    if ~all(isfinite(p))
      break;
    end
    Ey = [rotation(p(1:3)), p(4:6); 0 0 0 1];
    % The increment in level subscripts, composed into the motion.
    E = Sx * Ey / Sx;
    affine = affine * (L * E / L);
    if sizes(1, 3) == 1
      % A volume of one slice has no motion across it (exactly, so that its
      % points stay on the slice).
      affine(3, :) = [0 0 1 0];
    end
    % The increment's largest movement, at the corners of the level.
    corners = [1 1 1; m(1) 1 1; 1 m(2) 1; 1 1 m(3); m(1) m(2) 1; m(1) 1 m(3); 1 m(2) m(3); m]';
    step = max(sqrt(sum((E(1:3, :) * [corners; ones(1, 8)] - corners) .^ 2, 1)));
    if step < opt.affinestep
      break;
    end
  end
end
% The motion is kept only where it explains most of the difference between
% the volumes on the last level: a rigid part of a motion that is not rigid
% (halves that slide, a swirl, a smooth field) is better left to the field,
% whose smoothness would otherwise pull it towards the rigid motion where the
% volume has little to go on, and near its border.
o = levelterm(o, last);
o.mask = levelmask(opt, last);
T = levelaffine(affine, sizes(1, :), sizes(last, :));
if isempty(T)
  return;
end
r = motionresiduals(P1{last}, P2{last}, T, o);
if ~(all(isfinite(affine(:))) && r(2) < opt.affinekeep * r(1))
  affine = eye(4);
end
end

function r = levelratio(sizes, k, ratio)
% The voxel sizes of level k over the smallest of them: 1 for cubic voxels
% (the levels of a volume of cubic voxels count as cubic, whatever the
% rounding of their extents), else one per axis.
r = 1;
if ~all(ratio == ratio(1))
  a = ratio .* sizes(1, :) ./ sizes(k, :);
  r = a / min(a);
end
end

function a = levelweight(alpha, r)
% The smoothness weight of a level whose voxel sizes over the smallest are
% r: alpha times the square root of the voxel's volume in smallest voxels,
% rounded by singleweight (for cubic voxels, r = 1, that is alpha itself,
% which singleweight has rounded already). A long voxel is one measurement of more of the
% field (which would call for its volume) and the mean of what it covers,
% with less noise (which would call for none); the pairs of thick slices
% that chose the defaults put the weight between, at the square root.
a = singleweight(alpha * sqrt(prod(r)));
end

function s = solverunits(r)
% The units of the three components of the field the solver sees, in voxels
% of the level, whose sizes over the smallest are r: r^1.5. That is the
% smallest voxel on every component (a step of a thick slice is a long way)
% and, since the data resolve a displacement along an axis of long voxels
% only to their length, sqrt(r) once more: the smoothness of a component
% grows with the square of its unit, so a displacement along an axis of
% voxels r times as long is held r times smoother. [1 1 1] for cubic voxels.
s = r .* sqrt(r) .* [1 1 1];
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

function S = carry(S, sizes, k, opt)
% The field of the state S carried up to the size of level k (a zero field
% when it has none).
if isempty(S.u)
  S.u = zeros(sizes(k, :), 'single');
  S.v = S.u;
  S.w = S.u;
  S.at = k;
end
for q = S.at-1:-1:k
  [S.u, S.v, S.w] = expand(S.u, S.v, S.w, sizes(q, :), opt);
end
S.at = k;
end

function s = slab(d, first, last)
% Subscripts of the slabs first:last along dimension d.
s = {':', ':', ':'};
s{d} = first:last;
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

function nu = noiselevel(V, n, opt)
% Standard deviation of the noise in V. The fine-scale energy is the mean
% absolute response to a mask that annihilates every linear function and
% most smooth structure in the plane of the first two axes (Gaussian noise
% of deviation s gives a response of deviation 6 s). Above opt.noisefloor,
% it is set against the same response on V smoothed and halved: a structure
% that the grid resolves answers the fine mask less than the coarse one, a
% structure whose detail reaches the voxel size (the anatomy of a scan at
% its own resolution) up to about 3 times more, white noise about 10 times
% more. So the fine-scale energy counts as noise in full where it is
% ratios(2) times the coarse one or more, not at all at ratios(1) or less,
% and in part in between (ratios = opt.noiseratios).
fine = flowlevel('noise', V, 'floor', opt.noisefloor, 'threads', threadsfor(n, opt));
nu = fine(1);
if ~isnan(fine(2))
  ratios = opt.noiseratios;
  r = nu / max(fine(2), realmin);
  nu = nu * min(1, max(0, (r - ratios(1)) / (ratios(2) - ratios(1))));
end
end

function checkimage(I, name)
if ~(isnumeric(I) || islogical(I))
  error('flow3d:class', 'flow3d: %s must be a numeric or logical array, not %s.', ...
        name, class(I));
end
if ~isreal(I)
  error('flow3d:complex', 'flow3d: %s must be real, not complex.', name);
end
if isempty(I)
  error('flow3d:empty', 'flow3d: %s must not be empty.', name);
end
if ~islogical(I) && ~all(isfinite(I(:)))
  error('flow3d:finite', 'flow3d: %s must not hold NaN or Inf.', name);
end
end

function opt = parseoptions(args)
p = inputParser;
p.FunctionName = 'flow3d';
p.addParameter('alpha', 0.0075);
p.addParameter('levels', 6);
p.addParameter('scale', 0.5);
p.addParameter('warps', 2);
p.addParameter('sweeps', 15);
p.addParameter('omega', 1.8);
p.addParameter('sigma', 0);
p.addParameter('rho', 2);
p.addParameter('robust', true);
p.addParameter('intensity', 'auto');
p.addParameter('display', 'off');
p.addParameter('affine', true);
p.addParameter('spacing', [1 1 1]);
p.addParameter('threads', 0);
p.addParameter('mask', []);
if mod(numel(args), 2) ~= 0
  error('flow3d:option', 'flow3d: options must come in Name, Value pairs.');
end
for k = 1:2:numel(args)
  if ~((ischar(args{k}) && size(args{k}, 1) == 1) || (isstring(args{k}) && isscalar(args{k})))
    error('flow3d:option', 'flow3d: option names must be text (argument %d is a %s).', ...
          k + 2, class(args{k}));
  end
end
try
  p.parse(args{:});
catch err
  error('flow3d:option', 'flow3d: %s', regexprep(err.message, '^flow3d: ', ''));
end
opt = p.Results;
checkvalue(opt.alpha, 'alpha', 'a positive number', @(x) x > 0 && isfinite(x));
checkvalue(opt.levels, 'levels', 'a whole number >= 1', @(x) x >= 1 && x == round(x));
checkvalue(opt.scale, 'scale', 'a number in (0, 1)', @(x) x > 0 && x < 1);
checkvalue(opt.warps, 'warps', 'a whole number >= 1', @(x) x >= 1 && x == round(x));
checkvalue(opt.sweeps, 'sweeps', 'a whole number >= 1, or Inf', ...
           @(x) x >= 1 && (x == round(x) || x == Inf));
checkvalue(opt.omega, 'omega', 'a number in (0, 2)', @(x) x > 0 && x < 2);
checkvalue(opt.sigma, 'sigma', 'a number >= 0', @(x) x >= 0 && isfinite(x));
checkvalue(opt.rho, 'rho', 'a number >= 0', @(x) x >= 0 && isfinite(x));
checkvalue(opt.threads, 'threads', 'a whole number from 0 to 1024', ...
           @(x) x >= 0 && x <= 1024 && x == round(x));
opt.robust = checkflag(opt.robust, 'robust');
opt.affine = checkflag(opt.affine, 'affine');
h = opt.spacing;
if ~(isnumeric(h) && isreal(h) && numel(h) == 3 && all(isfinite(h(:))) && all(h(:) > 0))
  error('flow3d:value', 'flow3d: the option ''spacing'' must be three positive numbers.');
end
opt.spacing = double(h(:)');
% Only the ratios of the voxel sizes matter: cubic voxels of any size give
% ones, exactly.
opt.ratio = opt.spacing / min(opt.spacing);
opt.display = choice(opt.display, 'display', {'off', 'iter', 'level'});
opt.intensity = choice(opt.intensity, 'intensity', {'auto', 'same', 'local', 'structure'});
opt.iter = ~strcmp(opt.display, 'off');
% Width of the robust weight, in units of the normalised intensity.
opt.epsilon = 0.2;
opt.intensityepsilon = opt.epsilon;
% Scale of the increments handed to flowrelax: its stop test at a mean
% change of 0.001 then means 0.001/gain voxels.
opt.gain = 10;
% Take off the second-order error of linear interpolation in the warps.
opt.correct = true;
% intensity 'local': the window of the intensity matching, as a fraction of
% the mean extent of each level, and the change below which what it fits is
% shrunk (normalised units).
opt.local = strcmp(opt.intensity, 'local');
% intensity 'auto': the level (counted from the finest) on which both ways
% are compared, and how much better the gradients must agree with 'local'.
opt.probe = 3;
opt.margin = 0.02;
opt.window = 0.06;
opt.shrink = 0.02;
% The noise (normalised units) above which rho and alpha grow, and the noise
% by which alpha has doubled and rho grown by half.
opt.noisefloor = 0.02;
opt.noisestep = 0.25;
% The ratios of fine to coarse fine-scale energy between which it turns
% from the structure's detail into noise (see noiselevel).
opt.noiseratios = [3 5];
% intensity 'structure': the descriptor's patch (voxels), its floor of the
% local variation (times the square of each volume's fine-scale energy),
% the smoothness weight (times alpha) and the robust weight's width on the
% descriptors (whose channels lie in [0, 1]), and the share of the residual
% of no motion below which the global motion is kept (the descriptors of
% two contrasts never agree as one contrast's intensities do). intensity
% 'auto' takes it when 1 - r^2 exceeds contrastratio times 1 - eta^2 (see
% twocontrasts).
opt.patch = 0.7;
opt.structurefloor = 1;
opt.structurealpha = 64;
opt.structureepsilon = 0.05;
opt.structurekeep = 0.75;
opt.contrastratio = 1.5;
opt.structure = false;
% intensity 'structure' on its levels of mapped intensities (see
% mappedlevels): those of mappedmin voxels or more, the bins of the map,
% the smoothness weight (times alpha) and the warps (times warps).
opt.mappedmin = 2^18;
opt.mappedbins = 64;
opt.mappedalpha = 16;
opt.mappedwarps = 2;
opt.mappedlocal = true;
opt.bins = 0;
opt.basewarps = opt.warps;
% A level's field is not trusted with a displacement beyond this fraction of
% its largest extent.
opt.farthest = 0.25;
% The global motion: Gauss-Newton steps per level at most, the movement
% (voxels of the level) below which a step ends them, and the fewest voxels
% of a level it is estimated on.
opt.affinesweeps = 30;
opt.affinestep = 0.01;
opt.affinemin = 2000;
% The motion is kept when it leaves less than this fraction of the residual
% that no motion leaves.
opt.affinekeep = 0.5;
% The deviation (units of the scaled volumes) below which a coarse level of
% either volume counts as flat and is left out of the pyramid.
opt.flat = 0.01;
% The global motion on the grid of the level being worked on (see
% levelaffine); [] for none.
opt.T = [];
% The mask's pyramid (maskpyramid) and the mask of the level being worked on.
opt.masks = {};
% The voxel sizes of the level being worked on, over the smallest (see
% levelratio).
opt.r = 1;
% How the finest level's volumes are scaled, [mean2 factor2 mean1 factor1]
% (see pyramidof), where flowlevel may scale the inputs itself; and the
% scaling the warps of the level being worked on pass ([]: volumes scaled
% already).
opt.inputscaling = [];
opt.scaling = [];
for name = {'alpha', 'levels', 'scale', 'warps', 'sweeps', 'omega', 'sigma', 'rho', 'threads'}
  opt.(name{1}) = double(opt.(name{1}));
end
end

function t = choice(t, name, choices)
% The text option t, one of choices (any case), in lower case.
if isstring(t) && isscalar(t)
  t = char(t);
end
if ~(ischar(t) && any(strcmpi(t, choices)))
  list = sprintf('''%s'', ', choices{1:end-1});
  error('flow3d:value', 'flow3d: the option ''%s'' must be %s or ''%s''.', ...
        name, regexprep(list, ', $', ''), choices{end});
end
t = lower(t);
end

function x = checkflag(x, name)
% The true/false option x as a logical.
if ~((islogical(x) || isnumeric(x)) && isscalar(x) && isreal(x) && (x == 0 || x == 1))
  error('flow3d:value', 'flow3d: the option ''%s'' must be true or false.', name);
end
x = logical(x);
end

function checkvalue(x, name, what, ok)
if ~(isnumeric(x) && isscalar(x) && isreal(x) && ~isnan(x) && ok(double(x)))
  error('flow3d:value', 'flow3d: the option ''%s'' must be %s.', name, what);
end
end

function [A, B, s] = normalise(I1, I2, n, opt)
% Both volumes scaled together to zero mean and unit standard deviation, so
% that alpha and the robust weight mean the same on any intensity range (a
% few outlying voxels hardly move the scale), in double; s = [mean factor],
% A = single((I1 - mean) * factor). Volumes of other classes than single are
% taken as double (exactly).
if ~(isa(I1, 'single') && isa(I2, 'single'))
  I1 = double(I1);
  I2 = double(I2);
end
[A, B, s] = flowlevel('normalise', I1, I2, 'threads', threadsfor(n, opt));
end

function sizes = pyramidsizes(n, levels, scale, ratio)
% Each level reduces by scale every axis that stays at least minext long;
% the pyramid ends when no axis can be reduced. With voxels that are not
% cubic (ratio, the voxel sizes over the smallest), a level reduces only the
% axes whose voxels are finer than the coarsest ones by more than finer,
% while any of them can be reduced, so that the voxels grow towards cubes
% before the coarse levels reduce every axis.
minext = 4;
finer = 1.5;
sizes = n(1:3);
while size(sizes, 1) < levels
  m = sizes(end, :);
  next = round(m * scale);
  shrink = next >= minext & next < m;
  if ~all(ratio == ratio(1))
    h = ratio .* n(1:3) ./ m;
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

function V = reduce(V, m, opt)
% V smoothed against aliasing on the axes that shrink, then sampled at the
% centres of the coarser voxels of the grid of size m.
V = flowlevel('reduce', V, 'size', m, 'threads', threadsfor(m, opt));
end

function [u, v, w] = expand(u, v, w, m, opt)
% The field of a coarser level, resampled onto the grid of size m (at the
% centres of its voxels) and scaled to its voxels.
[u, v, w] = flowlevel('expand', u, v, w, 'size', m, 'threads', threadsfor(m, opt));
end

function a = warpargs(f, m, opt)
% The parameters of a FLOWLEVEL warp on a level of size m, as Name, Value
% pairs: the moving volume sampled at the field f*(u, v, w) beyond the
% global motion opt.T (a 3-by-4 map of the level's subscripts, [] for none),
% the data term only where the level's mask opt.mask is 1 ([] for all),
% less the second-order error of linear interpolation; with intensity
% 'local', the fixed volume matched to it over a window as long in
% millimetres along every axis.
a = {'scale', double(f), 'motion', opt.T, 'mask', opt.mask, 'correct', opt.correct, ...
     'local', opt.local, ...
     'window', opt.window * mean(m .* opt.r) ./ opt.r .* [1 1 1], 'shrink', opt.shrink, ...
     'bins', opt.bins, 'scaling', opt.scaling, ...
     'threads', threadsfor(m, opt)};
end

function a = tensorargs(f, m, opt, rho)
% The parameters of the motion tensor at the warp of warpargs: robust
% (Charbonnier) weights of width epsilon, the residual times the gain (the
% field is kept times the gain, and flowrelax solves for that multiple of
% the increment), integrated over a Gaussian of rho voxels.
a = [warpargs(f, m, opt), ...
     {'robust', opt.robust, 'epsilon', opt.epsilon, 'gain', opt.gain, 'rho', rho}];
end

function checkmask(M, n)
% The option 'mask': [] or a logical (or 0/1 numeric) array of size n with a
% voxel in it.
if isempty(M) && isnumeric(M)
  return;
end
if ~((islogical(M) || isnumeric(M)) && isreal(M))
  error('flow3d:value', 'flow3d: the option ''mask'' must be a logical array, not %s.', class(M));
end
if ~isequal(size(M), n)
  error('flow3d:size', 'flow3d: the option ''mask'' must be of the size of I1 (%s), not %s.', ...
        sizestr(n), sizestr(size(M)));
end
if ~islogical(M) && ~all(M(:) == 0 | M(:) == 1)
  error('flow3d:value', 'flow3d: the option ''mask'' must hold only 0 and 1.');
end
if ~any(M(:))
  error('flow3d:mask', 'flow3d: the option ''mask'' leaves no voxel to register.');
end
end

function masks = maskpyramid(M, sizes, opt)
% The mask on every level as single 0/1 volumes (a coarse voxel is in when
% the reduced mask is 0.5 or more there), or {} for none.
masks = {};
if isempty(M)
  return;
end
masks = cell(size(sizes, 1), 1);
masks{1} = single(M ~= 0);
for k = 2:size(sizes, 1)
  masks{k} = single(reduce(masks{k-1}, sizes(k, :), opt) >= 0.99);
end
end

function M = levelmask(opt, k)
% The mask of level k for warpargs ([] for none).
M = [];
if ~isempty(opt.masks)
  M = opt.masks{k};
end
end

function t = threadsfor(m, opt)
% The threads of a FLOWLEVEL call on (or making) a grid of size m: a call on
% fewer than 64 k voxels (the coarse levels, most of the global motion's
% steps) runs on one, since starting more costs more than they save there.
t = opt.threads;
if prod(m) < 2^16
  t = 1;
end
end


% Tests (Octave: test flow3d). The accuracy tests are in the Octave suite of
% the source tree.

%!shared A, B
%! [r, c, s] = ndgrid (1:12, 1:14, 1:10);
%! A = sin (r / 2) + cos (c / 3) .* sin (s / 2 + r / 5);
%! B = sin ((r - 0.3) / 2) + cos ((c + 0.2) / 3) .* sin (s / 2 + (r - 0.3) / 5);

%!test
%! % Identical volumes give a zero field, exactly.
%! [u, v, w] = flow3d (A, A);
%! assert ({u, v, w}, repmat ({zeros(size (A), "single")}, 1, 3));

%!test
%! % Any numeric class, any intensity range: the volumes are scaled to unit
%! % deviation first, so an integer pair gives what its double values give.
%! P = uint8 (100 + 50 * A);  Q = uint8 (100 + 50 * B);
%! [u, v, w] = flow3d (P, Q);
%! [u2, v2, w2] = flow3d (double (P), double (Q));
%! assert ({class(u), size(u)}, {"single", size(A)});
%! assert (isequal ({u, v, w}, {u2, v2, w2}));

%!test
%! % info: options and time, and per level (coarsest first) size, warps,
%! % sweep caps, time and the mean residual before and after.
%! [~, ~, ~, info] = flow3d (A, B, "levels", 2, "warps", 3);
%! assert (fieldnames (info), {"options"; "affine"; "intensity"; "noise"; "alpha"; "rho"; ...
%!                              "diverged"; "kept"; "fit"; "time"; "levels"; "folding"; "jacobian"});
%! assert (info.folding, 0);
%! assert (info.jacobian(1) > 0.5 && info.jacobian(2) < 2);
%! assert (numel (info.levels), 2);
%! assert ({info.diverged, info.kept, info.alpha, info.rho}, {0, 2, 0.0075, 2});
%! assert (info.intensity, "same");
%! assert ({info.levels.size}, {[6 7 5], [12 14 10]});
%! assert ([info.levels.warps], [3 3]);
%! % The sweep cap doubles on each coarser level.
%! assert ({info.levels.sweeps}, {[30 30 30], [15 15 15]});
%! % and each solve's count of sweeps, at least one and at most the cap.
%! ran = [info.levels.ran];
%! assert (numel (ran), 6);
%! assert (all (ran >= 1 & ran <= [30 30 30 15 15 15] & ran == round (ran)));
%! assert (info.options.alpha, 0.0075);
%! assert (all ([info.levels.after] < [info.levels.before]));
%! % A scale too close to 1 to shrink any axis leaves one level.
%! [~, ~, ~, info] = flow3d (A, B, "scale", 0.97);
%! assert ({info.levels.size}, {[12 14 10]});

%!test
%! % display "iter": one line per warp and one per level.
%! text = evalc ("flow3d (A, B, 'levels', 2, 'display', 'iter');");
%! assert (numel (strfind (text, "warp ")), 4);
%! assert (numel (strfind (text, "->")), 2);
%! assert (isempty (evalc ("flow3d (A, B);")));
%! % display "level": the level lines alone, the same ones.
%! lines = evalc ("flow3d (A, B, 'levels', 2, 'display', 'level');");
%! assert (isempty (strfind (lines, "warp ")));
%! strip = @(t) regexprep (t, '[0-9.]+ s', 's');
%! assert (strip (lines), strip (strjoin (regexp (text, '[^\n]*->[^\n]*\n', 'match'), '')));

%!error id=flow3d:class   flow3d ({A}, B)
%!error id=flow3d:class   flow3d (A, "text")
%!error id=flow3d:complex flow3d (A, B * 1i)
%!error id=flow3d:empty   flow3d (zeros (0, 3), zeros (0, 3))
%!error id=flow3d:size    flow3d (A, B(:, :, 1:9))
%!error id=flow3d:size    flow3d (A, permute (B, [2 1 3]))
%!error id=flow3d:size    flow3d (ones (2, 2, 2, 2), ones (2, 2, 2, 2))
%!error id=flow3d:size    flow3d (ones (1, 2^24 + 1, "uint8"), ones (1, 2^24 + 1, "uint8"))
%!error id=flow3d:finite  flow3d (A, [B(1:end-1), NaN])
%!error id=flow3d:finite  flow3d (setfield (A, {1}, Inf), B)
%!error id=flow3d:option  flow3d (A, B, "alpha")
%!error id=flow3d:option  flow3d (A, B, "bogus", 1)
%!error id=flow3d:option  flow3d (A, B, 3, 4)
%!error id=flow3d:value   flow3d (A, B, "alpha", -1)
%!error id=flow3d:value   flow3d (A, B, "alpha", 0)
%!error id=flow3d:value   flow3d (A, B, "alpha", [1 2])
%!error id=flow3d:value   flow3d (A, B, "omega", 0)
%!error id=flow3d:value   flow3d (A, B, "omega", 2)
%!error id=flow3d:value   flow3d (A, B, "scale", 1)
%!error id=flow3d:value   flow3d (A, B, "scale", 0)
%!error id=flow3d:value   flow3d (A, B, "levels", 1.5)
%!error id=flow3d:value   flow3d (A, B, "warps", 0)
%!error id=flow3d:value   flow3d (A, B, "sweeps", NaN)
%!error id=flow3d:value   flow3d (A, B, "sigma", -0.5)
%!error id=flow3d:value   flow3d (A, B, "rho", Inf)
%!error id=flow3d:value   flow3d (A, B, "robust", "yes")
%!error id=flow3d:value   flow3d (A, B, "display", "on")
%!error <'auto', 'same', 'local' or 'structure'> flow3d (A, B, "intensity", "gain")
%!error id=flow3d:value   flow3d (A, B, "intensity", 1)
%!error id=flow3d:value   flow3d (A, B, "affine", "yes")
%!error id=flow3d:value   flow3d (A, B, "affine", 2)
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 2])
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 0 1])
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 -2 1])
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 NaN 1])
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 Inf 1])
%!error id=flow3d:value   flow3d (A, B, "spacing", "1 1 1")
%!error id=flow3d:value   flow3d (A, B, "spacing", [1 1i 1])
%!error id=flow3d:value   flow3d (A, B, "threads", -1)
%!error id=flow3d:value   flow3d (A, B, "threads", 1.5)
%!error id=flow3d:value   flow3d (A, B, "threads", 1025)
%!error id=flow3d:size    flow3d (A, B, "mask", true (12, 14))
%!error id=flow3d:value   flow3d (A, B, "mask", {true})
%!error id=flow3d:value   flow3d (A, B, "mask", 2 * ones (size (A)))
%!error id=flow3d:mask    flow3d (A, B, "mask", false (size (A)))

%!test
%! % Only the ratios of the voxel sizes count: cubic voxels of any size give
%! % the default's field to the bit, voxels that are not cubic another one.
%! [u, v, w, info] = flow3d (A, B);
%! for h = {[1.5 1.5 1.5], [3 3 3]', single([0.7 0.7 0.7])}
%!   [u2, v2, w2, info2] = flow3d (A, B, "spacing", h{1});
%!   assert (isequal ({u2, v2, w2, info2.affine}, {u, v, w, info.affine}));
%! end
%! [u2, v2, w2] = flow3d (A, B, "spacing", [1 1 3]);
%! assert (! isequal ({u2, v2, w2}, {u, v, w}));

%!test
%! % A pair with nothing in common runs away on the coarsest level: a warning,
%! % a zero field, and info says which level.
%! [r, c, s] = ndgrid (1:12, 1:14, 1:10);
%! C = mod (r * 37 + c .* c * 11 + s .* r * 5, 17) / 17;
%! warning ("error", "flow3d:diverged", "local");
%! fail ("flow3d (A, C)", "level 1 of 3 .* diverged");
%! warning ("off", "flow3d:diverged", "local");
%! [u, v, w, info] = flow3d (A, C);
%! assert ({u, v, w}, repmat ({zeros(size (A), "single")}, 1, 3));
%! assert ({info.diverged, info.kept, numel(info.levels)}, {1, 0, 1});
