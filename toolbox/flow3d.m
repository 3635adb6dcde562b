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
%   'auto', see below) flow3d tries the terms and takes the one whose field
%   aligns the pair best.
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
%   descriptors of the full-size volumes are reduced into the pyramid
%   (where one scan's noise against the other's flat background would
%   weigh on the levels, as over the background of a skull-stripped brain,
%   each volume's noise reads as flat: descriptor channels alike, a
%   standard deviation below 0.15, are set to 1); on
%   those levels the motion tensor is the sum of the channels' (robust
%   weights of width 0.05 on each) and the smoothness weight 64 alpha. The
%   finest level, and any other of 2^18 voxels or more, compare
%   intensities: at each warp I1 is mapped by the mean of the warped I2 over
%   each of 64 bins of I1's values (any function of I1, as the correlation
%   ratio fits it), then matched to I2 by a local gain and offset as with
%   'local', with a smoothness weight of 16 alpha and twice the warps
%   (two and a half times on the finest level, each solve capped at 0.45
%   of its sweeps: the map is fitted again at each warp, and on the
%   bench's pairs more, shorter solves there align as well at less cost;
%   the level below the finest then runs twice the warps whatever it
%   compares).
%   On a coarse level the tissues' partial volumes mix (CSF and white
%   matter averaged look like grey matter in a T1, not in a T2), and the
%   descriptors hold better there; on a fine one the map uses every edge.
%   The global motion is estimated on the data term of its levels too (and
%   kept when it leaves less than three quarters of the residual of no
%   motion). Making the descriptors holds one volume's 12 channels at full
%   size (48 bytes per voxel) more, and the call takes up to twice as long
%   as on one contrast (1.8 to 1.96 times on the bench's pairs, one thread).
%
%   Intensity 'auto' (the default) decides by evidence, not by a test of
%   the unaligned intensities: it runs 'same', 'local' and 'structure'
%   from the coarsest level to the first half of the warps of the probe
%   (the third level from the finest, a quarter of the full size at the
%   default scale), all beyond one global motion (that of 'same', or none
%   where that aligns the probe level worse than no motion: the residual
%   that keeps it means little on two contrasts), and measures each field
%   there by the normalised gradient fields (below; on that level's
%   volumes, the same voxels for every term, the mask's where given). It
%   takes 'same', then 'local', then 'structure' only where its measure is
%   above that of the one taken so far by more than 0.1% of it (a term
%   whose levels diverged only where every term's did); that term alone
%   runs the probe's other warps (its field is then the one of the levels
%   run in one go) and goes on from there; on a pyramid of fewer than
%   three levels it takes 'same'. The trial of 'structure' compares
%   descriptors made at the probe's size from the volumes scaled together
%   (no work at full size); where 'structure' is taken it runs as forced,
%   from the coarsest level (its own pyramid, full-size descriptors and
%   global motion), and gives the field of 'structure' forced (the trial's
%   goes on only where the levels so run diverge and the trial's did not).
%   Where the third level from the finest has fewer than 2^13 voxels, the
%   probe is the first finer level that has as many (on fewer, the terms'
%   fields are too coarse to tell apart); where that is the finest level,
%   every term runs in full as forced (its own global motion, 'structure'
%   on its own pyramid). info.intensity says which term was taken,
%   info.trial what each measured. On the bench's pairs (bench/autochoice.m
%   in the source tree) the term taken is within 10% of the better forced
%   one on every kind of pair (one contrast, gains with noise, moved heads,
%   thick slices, two contrasts); the trial makes a call on one contrast
%   5 to 10% longer than the term taken forced on cubic voxels, 17 to 21%
%   on thick slices (whose probe level holds more of the voxels), and a
%   small volume, whose terms run in full, takes up to 3.4 times as long
%   (0.17 s against 0.05 for 33x41x25).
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
%   - along every axis of voxels at least 1.5 times as long as the
%     smallest (thick slices), both volumes are smoothed by a Gaussian of
%     0.8 of those voxels (voxels 2.35 times as long or more; shorter ones
%     less, 0.59 at twice as long) before the pyramid: a thick voxel is the
%     anatomy averaged over its length, and without it the warp's interpolation
%     between two of them draws the displacement towards whole voxels where
%     the anatomy changes fast across the slices (the vertex of a head,
%     whose shrinking cross-section then takes a shift across the slices
%     as a growth in their plane: a tail of gross errors there).
%     Where the global motion tilts the slices of one scan against the
%     other's by 2 degrees or more (a rotation about an axis in their
%     plane), the two average the anatomy along other directions, and the
%     smoothing lengthens that mismatch: it falls to 0.6 from a tilt of 8
%     degrees on (in proportion in between), and the field is held
%     smoother (below); the pyramid and the global motion are made again.
%     The first and last slice along such an axis give no data term (their
%     smoothing lacks the neighbours beyond the volume); the smoothness
%     carries the field across them;
%   - the pyramid first reduces only the axes whose voxels are finer than
%     the coarsest ones by more than 1.5 (the rows and columns of thick
%     slices), until the voxels are near cubes, and then every axis;
%   - the smoothness weighs the displacement in units of the smallest voxel
%     on every component (a step of a thick slice is a long way), with
%     alpha over the voxel's volume in smallest voxels to the power 7/8 on
%     the levels of thick slices (alpha itself for slices tilted by 8
%     degrees or more, in proportion from 2), alpha times its square root
%     on levels of voxels nearer cubes;
%   - the displacement along an axis of voxels r times as long as the
%     smallest, which the data resolve only to that length, is held r times
%     smoother than the other components (r^2 times across slices tilted
%     by 8 degrees or more, whose profiles the tilt sets apart);
%   - the rigid motion is rigid in millimetres, and the window of intensity
%     'local' is as long in millimetres on every axis.
%   rho stays in voxels of each level: integrating over the same millimetres
%   on every axis made a whole head of thick slices worse in the
%   measurements that chose the defaults.
%
%   A scan of thick slices against a fine one (a clinical scan of 4 to 5 mm
%   slices and a 1 mm scan of the same head): bring the thick scan onto the
%   fine scan's grid (FLOWRESAMPLE), register it there as I2 with the fine
%   scan as I1, and give 'thickness', the thickness of I2's slices in voxels
%   of that grid along each axis ([1 1 4] for 4 mm slices along the third
%   axis of a 1 mm grid). Each voxel of I2 there is the anatomy averaged
%   over a slice and interpolated between the slices' centres; I1 is sharp
%   along that axis. So flow3d smooths I1 along each axis of slices t
%   voxels thick to the mean profile of I2's voxels before the pyramid (a
%   box t voxels long, the averaging, convolved with the interpolation's
%   weights, a hat of half-width t); leaves the first and last ceil(t) voxels along the
%   axis out of the data term where t is 1.5 or more (I1's smoothing is cut
%   short there by the volume's end); holds the field's component along
%   the axis smoother, as along thick voxels: on a level whose voxels are
%   shorter than the slices, by the slices' thickness in its voxels
%   (sqrt(t) times the units); and measures how well a field aligns the
%   pair (below: intensity 'auto''s trial, info.align and the warning
%   flow3d:fit) by the gradients within the slices' planes only: across
%   the slices, I2's gradient is the interpolation's. Give as 'mask' the
%   voxels that lie inside the thick scan (FLOWRESAMPLE's fill of 0 beyond
%   its outer slices' centres is no anatomy):
%     % F, hdrF: the fine scan (NIIREAD); T, hdrT: the thick one
%     [M, inside] = flowresample(T, hdrT, hdrF);
%     % each axis of the fine grid: the longest edge of the thick scan's
%     % voxels along it, in fine voxels (any orientation)
%     t = max(1, max(abs(hdrF.affine(1:3, 1:3) \ hdrT.affine(1:3, 1:3)), [], 2)');
%     [u, v, w] = flow3d(F, M, 'thickness', t, 'mask', inside);
%   On the bench's whole head at 1.5 mm, slices 3 and 5 times as thick,
%   this has 0.16 and 0.29 mm of mean error (0.45 and 0.94 mm without the
%   option), less than flow3d between two scans of the thick slices.
%
%   After each level the field is checked: values that are not finite, a
%   displacement beyond the global motion longer than a quarter of the
%   level's largest extent, or a
%   mean residual that grew over the level (by more than a tenth and more
%   than 0.01, on a level of 1000 voxels or more) mean that the level
%   diverged. flow3d then warns (identifier
%   flow3d:diverged), returns the field the last sound level ended with,
%   carried to full size (the global motion alone when the coarsest level
%   diverged), and says so in info. The field returned is then measured
%   against no motion and the global motion alone (below), and where either
%   aligns the pair better, that one is returned instead.
%   How well a field aligns the pair is measured by one rule whatever the
%   data term, on I1 and I2 at full size (FLOWLEVEL 'align'): the normalised
%   gradient fields, the mean over the voxels (those of 'mask' where given)
%   of the squared cosine between the gradients of I1 and of I2 at the
%   field's points (within the slices' planes, with 'thickness'), each
%   damped where its length is below the volume's mean gradient length;
%   from 0 to 1, higher is better, the same for any
%   intensity scale of either volume and the same voxels for every field.
%   When the field returned aligns the pair worse than no motion, or than
%   the global motion alone, by it (below the better of theirs by more than
%   2% of it, on 1000 voxels or more), flow3d warns (identifier flow3d:fit)
%   and says what to try; it returns the field. info.align gives the three
%   measures, info.fit the three residuals of the finest level's data term.
%   On the bench's pairs, every field worse than no motion by a voxel or
%   more measured 5% or more below it, and every field better measured 9%
%   or more above it; on pairs without motion, fields off by a tenth of a
%   voxel measured up to 5% above no motion: the measure cannot tell errors
%   that small from noise (the interpolation of the warp averages it away).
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
%   inputs in each warp rather than held; inputs of other classes, a
%   'sigma' above 0, or thick slices (smoothed across them) hold them: 8
%   bytes per voxel more. The measures of alignment at the end (two calls
%   of FLOWLEVEL 'align', three with a global motion, each under half a
%   warp's time: 0.02 s on one core for 2.1 M voxels) hold far less, and take
%   1 to 3% of the time. The time grows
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
%                contrasts; 'auto' (default): the one whose field aligns
%                the pair best on a trial of the coarse levels (see
%                above).
%     'affine'   true (default) to estimate the global rigid motion first,
%                false for none (see above).
%     'spacing'  voxel size along rows, columns and slices, three positive
%                numbers (any unit; only their ratios matter). Default
%                [1 1 1].
%     'thickness' the thickness of I2's slices along rows, columns and
%                slices, in voxels of the grid, three numbers >= 1, where
%                I2 was acquired in thicker slices and brought onto I1's
%                grid by interpolation (see above). Default [1 1 1] (none).
%     'mask'     the voxels of I1 that give a data term: a logical (or 0/1
%                numeric) array of I1's size, full or sparse, not all false,
%                or [] (default) for all. Voxels outside it (a lesion only
%                one scan has, a scalp that moved otherwise) count neither
%                in the global motion nor in the levels' data term, and the
%                smoothness carries the field across them. A coarse voxel
%                counts when 0.99 of it or more lies in the mask (the mask
%                reduced onto each level as the volumes are), so that the
%                coarse levels' data term stays inside it.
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
%               'structure', the way taken), trial (intensity 'auto''s
%               trial, one entry a term: intensity, align (its field's
%               measure at the trial's last level, after the first half
%               of its warps where that is not the finest level, 0 to 1,
%               higher is better) and diverged (the level of the trial
%               that diverged, or 0); empty for a forced term), noise (the noise
%               estimated, in units of the scaled volumes), alpha and rho
%               (the values used, after the noise), diverged (the number of
%               the level that diverged, counted from the coarsest, or 0),
%               kept (the number of the level whose field is returned),
%               fit (the mean residual of the finest level with the field,
%               with no motion and with the global motion alone, NaN where
%               there is none or the finest level did not end soundly),
%               align (how well the field returned, no motion and the
%               global motion alone align the pair by the normalised
%               gradient fields, see above; NaN for the global motion
%               where there is none),
%               time (seconds), and
%               levels, a struct array from coarsest to finest with fields
%               size, warps, sweeps (the sweep cap of each solve), ran (the
%               sweeps each solve ran: the solver stops after the first
%               sweep whose mean change per voxel is below 0.001, as
%               FLOWRELAX's does; flow3d solves for ten times the field, so
%               that is 1e-4 voxels), time (seconds),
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
%     flow3d:complex   a complex image or 'mask'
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
%     flow3d:fit       the field aligns the pair worse than no motion or the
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
checkarg('flow3d', 'I1', I1, 'numeric|logical', 'real', 'nonempty', 'finite');
checkarg('flow3d', 'I2', I2, 'numeric|logical', 'real', 'nonempty', 'finite');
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
opt = flow3doptions(varargin);
checkmask(opt.mask, size(I1));
c = flow3dconstants();

shape = size(I1);
n = size(I1);
n(end+1:3) = 1;
% Only the ratios of the voxel sizes matter: cubic voxels of any size give
% ones, exactly.
voxel = opt.spacing / min(opt.spacing);
% The pyramid of the fixed volume I1 and the moving volume I2, held until
% the levels are done (the coarser levels together hold a seventh of the
% finest one's voxels). Two contrasts share no intensity scale: for
% intensity 'structure' each volume is scaled on its own.
% Intensity 'auto' tries each term from the coarsest level to the level
% probe from the finest (on a pyramid shorter than that, 'same'); its
% pyramid is that of 'same'.
intensity = opt.intensity;
if strcmp(intensity, 'auto')
  intensity = 'same';
end
[P, plan, noise, alpha, rho] = termpyramid(I1, I2, n, intensity, opt, c, voxel);
nlev = size(P.sizes, 1);
trial = strcmp(opt.intensity, 'auto') && nlev >= c.probe;
trials = struct('intensity', {}, 'align', {}, 'diverged', {});
% The field is held times the plan's multiple: flowrelax solves for that
% multiple of the increment, and holding the field so spares three scaled
% copies of it at every solve.
tovoxels = single(1 / c.fieldmultiple);
qs = 1:nlev;
if trial
  % The probe is no coarser than the coarsest level of C.probemin voxels:
  % on fewer the fields of the terms are too coarse to tell apart.
  probe = nlev - c.probe + 1;
  while probe < nlev && prod(P.sizes(probe, :)) < c.probemin
    probe = probe + 1;
  end
  % The global motion of 'same', which the trial starts from (and thick
  % slices it tilts, with the pyramid made again: SLICEMOTION).
  [P, plan, c, noise, alpha, rho, affine] = slicemotion(P, plan, I1, I2, n, opt, c, voxel, ...
                                                       noise, alpha, rho);
  if probe < nlev
    % The trial of 'structure' runs on descriptors made at the probe's size
    % from the volumes scaled together, with the noise of each volume as
    % if scaled on its own; 'same' or 'local' taken goes on from where its
    % trial stands ('structure' taken runs again as forced, below).
    [alpha2, rho2] = noiseweights(max(P.noises ./ P.spread), opt, c);
    plans = {plan, levelplan(P, 'local', opt, c, alpha, rho, voxel), ...
             levelplan(P, 'structure', opt, c, alpha2, rho2, voxel)};
    Q = probepyramid(P, plans{3}, probe, c, opt.threads);
  else
    % A small volume (its probe the finest level): every term runs in
    % full, as forced, 'structure' on its own pyramid.
    [Q, planQ, ~, alpha2, rho2] = termpyramid(I1, I2, n, 'structure', opt, c, voxel, nlev);
    plans = {plan, levelplan(P, 'local', opt, c, alpha, rho, voxel), planQ};
    planQ = [];
    Q.masks = {};
    Q = describepyramid(Q, plans{3}, c, opt.threads);
  end
  % (The plans hold the masks now.)
  P.masks = {};
  [choice, S, trials] = trialterms(P, plans, Q, probe, tovoxels, c, opt, voxel, affine);
  plan = plans{choice};
  intensity = plan(1).intensity;
  plans = [];
  if probe == nlev
    % Every level ran in the trial: what the fit check reads of the finest
    % level is the term's own pyramid.
    if strcmp(intensity, 'structure')
      noise = Q.noise;
      alpha = alpha2;
      rho = rho2;
      P = Q;
    end
  elseif strcmp(intensity, 'structure')
    % Taken, 'structure' runs as forced: the volumes scaled each on its
    % own, the descriptors of the full-size ones, its own global motion on
    % them, and its levels up to the probe again. The trial's levels ran on
    % descriptors made at the probe's size, which serve to choose but start
    % the finer levels off worse (a brain alone in two contrasts: 0.26 mm
    % against 0.13 as forced). Only where those levels diverge and the
    % trial's did not does the trial's field go on.
    P = [];
    [P, plan, noise, alpha, rho] = termpyramid(I1, I2, n, 'structure', opt, c, voxel, nlev);
    P.masks = {};
    P = describepyramid(P, plan, c, opt.threads);
    affine = eye(4);
    if opt.affine
      affine = globalmotion(P, plan, c, voxel);
    end
    S2 = descend(levelstate(affine), P, plan, 1:probe, tovoxels, 'off');
    if isempty(S2.why) || ~isempty(S.why)
      S = S2;
    end
    S2 = [];
  end
  Q = [];
  affine = S.affine;
  qs = probe+1:nlev;
  if ~strcmp(opt.display, 'off')
    for q = 1:numel(S.levels)
      L = S.levels(q);
      fprintf('level %d/%d  %s  residual %.5f -> %.5f  %.3f s (intensity ''%s'')\n', ...
              q, nlev, sizestr(L.size), L.before, L.after, L.time, intensity);
    end
  end
else
  % (The plan holds the masks now.)
  P.masks = {};
  P = describepyramid(P, plan, c, opt.threads);
  % The global motion first, on the coarse levels: the field is estimated
  % beyond it, and its smoothness is that of the field beyond it.
  [P, plan, c, noise, alpha, rho, affine] = slicemotion(P, plan, I1, I2, n, opt, c, voxel, ...
                                                       noise, alpha, rho);
  S = levelstate(affine);
end
if isempty(S.why)
  S = descend(S, P, plan, qs(qs < nlev), tovoxels, opt.display);
end
% How well the field fits the pair, against no motion and the global
% motion alone, by the residual of the data term the levels used (NaN where
% the finest level does not end soundly).
% T: the global motion as the 3-by-4 map the module takes, [] for none.
T = [];
if ~isequal(affine, eye(4))
  T = affine(1:3, :);
end
fit = NaN(1, 3);
if isempty(S.why) && isempty(qs)
  fit = [S.levels(end).after, motionresiduals(P.fixed{nlev}, P.moving{nlev}, T, plan(nlev))];
elseif isempty(S.why) && any(qs == nlev)
  % The residuals of the two motions need no field: taken while the finest
  % level's scaled volumes are held.
  motions = motionresiduals(P.fixed{nlev}, P.moving{nlev}, T, plan(nlev));
  % The coarse levels are done: only the finest is held through its warps,
  % and where flowlevel can scale the inputs in each call (see
  % flow3dpyramid), not even that: the warps read I1 and I2, which the
  % caller holds anyway.
  P.fixed(1:nlev-1) = {[]};
  P.moving(1:nlev-1) = {[]};
  for q = 1:nlev-1
    plan(q).mask = [];
  end
  if ~isempty(P.inputscaling)
    P.fixed{nlev} = I1;
    P.moving{nlev} = I2;
    P.scaling{nlev} = P.inputscaling;
  end
  S = descend(S, P, plan, nlev, tovoxels, opt.display);
  if isempty(S.why)
    fit = [S.levels(end).after, motions];
  end
end
P = [];
% Back to full size: the field of the last sound level, carried up.
S = carry(S, plan, nlev);
% How well the field aligns the pair, against no motion and the global
% motion alone, by one measure whatever the data term (FLOWLEVEL 'align'):
% after a level diverged, the better of the three is returned.
align = alignments(I1, I2, opt.mask, S, T, tovoxels, n, c, plan(nlev));
if ~isempty(S.why) && max(align(2:3)) > align(1)
  S.u = zeros(size(S.u), 'single');
  S.v = S.u;
  S.w = S.u;
  S.kept = 0;
  if ~(align(3) >= align(2))
    affine = eye(4);
    T = [];
  end
  align(1) = max(align(2:3));
end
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
ref = max(align(2:3));
if prod(n) >= 1000 && align(1) < ref - c.alignmargin * ref
  what = 'no motion';
  if align(3) > align(2)
    what = 'the global motion alone';
  end
  warning('flow3d:fit', ['flow3d: the field aligns the pair worse than %s (normalised ' ...
          'gradient fields %.4g against %.4g); try %s.'], what, align(1), ref, ...
          plan(nlev).term.hint);
end
u = S.u;
v = S.v;
w = S.w;
levels = S.levels;
diverged = S.diverged;
kept = S.kept;
S = [];
% The field in voxels, with the displacement of the global motion.
[u, v, w] = flowlevel('finish', u, v, w, 'factor', double(tovoxels), 'motion', T, ...
                      'threads', plan(nlev).threads);
u = reshape(u, shape);
v = reshape(v, shape);
w = reshape(w, shape);
info = struct('options', rmfield(opt, 'mask'), 'affine', affine, ...
              'intensity', plan(nlev).intensity, 'trial', {trials}, ...
              'noise', noise, 'alpha', alpha, 'rho', rho, 'diverged', diverged, ...
              'kept', kept, 'fit', fit, 'align', align, 'time', toc(t0), 'levels', levels, ...
              'folding', NaN, 'jacobian', [NaN NaN]);
if nargout > 3
  D = flowjacobian(u, v, w);
  info.folding = mean(D(:) <= 0);
  info.jacobian = [min(D(:)), max(D(:))];
end
end

% ---------------------------------------------------------------------------

function [P, plan, noise, alpha, rho] = termpyramid(I1, I2, n, intensity, opt, c, voxel, varargin)
% The pyramid of I1 and I2 for the data term INTENSITY (FLOW3DPYRAMID; each
% volume scaled on its own for 'structure', two contrasts sharing no
% scale; with a level count in VARARGIN, that many levels), its noise,
% the smoothness weight and integration scale at that noise, and the plan
% of levels (LEVELPLAN; it holds the masks, still in P too).
P = flow3dpyramid(I1, I2, n, strcmp(intensity, 'structure'), opt, c, voxel, varargin{:});
noise = P.noise;
[alpha, rho] = noiseweights(P.noise, opt, c);
plan = levelplan(P, intensity, opt, c, alpha, rho, voxel);
end

function [P, plan, c, noise, alpha, rho, affine] = slicemotion(P, plan, I1, I2, n, opt, c, ...
                                                                voxel, noise, alpha, rho)
% The global motion (GLOBALMOTION on the pyramid P by PLAN; eye(4) without
% opt.affine). Thick slices that it tilts between the scans take less of
% the smoothing across them (TILTEDSLICES): then the constants C so
% changed, and the pyramid, the noise weights, the plan (of the same term;
% its masks taken, the descriptors of P made) and the motion on them made
% again.
affine = eye(4);
if ~opt.affine
  return;
end
affine = globalmotion(P, plan, c, voxel);
ct = tiltedslices(c, affine, voxel);
if isequal(ct, c)
  return;
end
c = ct;
intensity = plan(1).intensity;
held = isempty(P.masks);
P = [];
[P, plan, noise, alpha, rho] = termpyramid(I1, I2, n, intensity, opt, c, voxel);
if held
  P.masks = {};
end
P = describepyramid(P, plan, c, opt.threads);
affine = globalmotion(P, plan, c, voxel);
end

function c = tiltedslices(c, affine, voxel)
% The constants C with the smoothing across thick slices, the smoothness
% weight of their levels and the solver's units for the global motion
% AFFINE (on the full-size grid; VOXEL the voxel size over the smallest).
% A thick slice holds the anatomy averaged across it; where the motion
% tilts the slices of one scan against the other's (a rotation about an
% axis in their plane), the two average it along directions apart by the
% tilt, and the profiles of the same anatomy differ the more, the longer
% they are along the slices' axis: smoothing across them lengthens them,
% and then costs more than it gains; and the mismatch the tilt leaves is
% noise to the data term, most of all across the slices, which a smoother
% field (its component across the slices smoother still) bears better. The
% tilt is the largest angle by which the motion (in millimetres) turns an
% axis of thick slices (C.thick); up to C.tilt(1) degrees C is unchanged,
% from C.tilt(2) on C.thicksigma, C.thickweight and C.thickunits are
% C.tiltsigma, C.tiltweight and C.tiltunits, and in between in
% proportion.
along = find(voxel >= c.thick);
if isempty(along) || isequal(affine, eye(4))
  return;
end
H = diag(voxel);
A = H * affine(1:3, 1:3) / H;
tilt = 0;
for d = along
  a = A(:, d);
  tilt = max(tilt, acosd(min(1, abs(a(d)) / norm(a))));
end
g = min(1, max(0, (tilt - c.tilt(1)) / (c.tilt(2) - c.tilt(1))));
if g > 0
  c.thicksigma = c.thicksigma + g * (c.tiltsigma - c.thicksigma);
  c.thickweight = c.thickweight + g * (c.tiltweight - c.thickweight);
  c.thickunits = c.thickunits + g * (c.tiltunits - c.thickunits);
end
end

% ---------------------------------------------------------------------------

function [alpha, rho] = noiseweights(noise, opt, c)
% The smoothness weight and the integration scale at the noise estimated
% (units of the scaled volumes): noise in either volume calls for more
% integration and more smoothness.
boost = max(0, noise - c.noisefloor) / c.noisestep;
rho = opt.rho * (1 + boost / 2);
alpha = opt.alpha * (1 + boost);
end

function m = alignments(I1, I2, mask, S, T, tovoxels, n, c, L)
% [field, no motion, global motion alone]: how well I2 at the points of the
% field S (held times 1/tovoxels, beyond the 3-by-4 map T) aligns with I1
% by FLOWLEVEL 'align', over the mask's voxels, with the weights of the
% gradients' components and the threads of the finest level's entry L of
% the plan; NaN for the global motion where there is none. The volumes are
% taken as given: the measure is the same for any intensity scale of
% either.
A = reshape(single(I1), n);
B = reshape(single(I2), n);
M = [];
if ~isempty(mask)
  M = reshape(single(full(mask)), n);
end
z = zeros(n, 'single');
common = {'mask', M, 'edge', c.alignedge, 'axes', L.alignaxes, 'threads', L.threads};
m = [flowlevel('align', B, A, S.u, S.v, S.w, 'factor', double(tovoxels), 'motion', T, ...
               common{:}), ...
     flowlevel('align', B, A, z, z, z, 'factor', 0, 'motion', [], common{:}), NaN];
if ~isempty(T)
  m(3) = flowlevel('align', B, A, z, z, z, 'factor', 0, 'motion', T, common{:});
end
end

function checkmask(M, n)
% The option 'mask': [] or a logical (or 0/1 numeric) array of size n with a
% voxel in it, full or sparse (a sparse one is made full on the finest
% level, as the levels take it).
if isempty(M) && isnumeric(M)
  return;
end
if ~(islogical(M) || isnumeric(M))
  error('flow3d:value', 'flow3d: the option ''mask'' must be a logical array, not %s.', class(M));
end
if ~isreal(M)
  error('flow3d:complex', 'flow3d: the option ''mask'' must be real, not complex.');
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
%! assert (fieldnames (info), {"options"; "affine"; "intensity"; "trial"; "noise"; "alpha"; "rho"; ...
%!                              "diverged"; "kept"; "fit"; "align"; "time"; "levels"; ...
%!                              "folding"; "jacobian"});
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
%! % Two contrasts: the finest level (mapped intensities) runs 2.5 times
%! % the warps, each solve capped at 0.45 of that level's sweeps (both
%! % rounded, at least one sweep); the level below it (descriptors) twice
%! % the warps, with the options' cap.
%! cases = {{"warps", 3, "sweeps", 15}, [6 8], {repmat(30, 1, 6), repmat(7, 1, 8)}
%!          {"warps", 1, "sweeps", 1}, [2 3], {[2 2], [1 1 1]}
%!          {"warps", 2, "sweeps", 4}, [4 5], {[8 8 8 8], repmat(2, 1, 5)}
%!          {"warps", 1, "sweeps", Inf}, [2 3], {[Inf Inf], [Inf Inf Inf]}};
%! for k = 1:rows (cases)
%!   [~, ~, ~, info] = flow3d (A, 3 - 2 * B, "levels", 2, "intensity", "structure", ...
%!                             cases{k, 1}{:});
%!   assert ([info.levels.warps], cases{k, 2});
%!   assert ({info.levels.sweeps}, cases{k, 3});
%! end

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
%!error id=flow3d:value   flow3d (A, B, "thickness", [1 3])
%!error id=flow3d:value   flow3d (A, B, "thickness", [1 1 0.5])
%!error id=flow3d:value   flow3d (A, B, "thickness", [1 1 Inf])
%!error id=flow3d:value   flow3d (A, B, "thickness", [1 1 3i])
%!error <option 'thickness' must be three numbers> flow3d (A, B, "thickness", "113")
%!error id=flow3d:value   flow3d (A, B, "threads", -1)
%!error id=flow3d:value   flow3d (A, B, "threads", 1.5)
%!error id=flow3d:value   flow3d (A, B, "threads", 1025)
%!error id=flow3d:size    flow3d (A, B, "mask", true (12, 14))
%!error id=flow3d:value   flow3d (A, B, "mask", {true})
%!error id=flow3d:value   flow3d (A, B, "mask", 2 * ones (size (A)))
%!error id=flow3d:complex flow3d (A, B, "mask", complex (ones (size (A)), 0))
%!error <option 'mask' must be real> flow3d (A, B, "mask", complex (ones (size (A)), 0))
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
%! % Slices of I2 one voxel thick are I1's: the default, to the bit.
%! [u2, v2, w2] = flow3d (A, B, "thickness", [1 1 1]);
%! assert (isequal ({u2, v2, w2}, {u, v, w}));

%!test
%! % A pair with nothing in common runs away on the coarsest level: a warning,
%! % a zero field, and info says which level.
%! [r, c, s] = ndgrid (1:12, 1:14, 1:10);
%! C = mod (r * 37 + c .* c * 11 + s .* r * 5, 17) / 17;
%! warning ("error", "flow3d:diverged", "local");
%! fail ("flow3d (A, C, 'intensity', 'same')", "level 1 of 3 .* diverged");
%! warning ("off", "flow3d:diverged", "local");
%! [u, v, w, info] = flow3d (A, C, "intensity", "same");
%! assert ({u, v, w}, repmat ({zeros(size (A), "single")}, 1, 3));
%! assert ({info.diverged, info.kept, numel(info.levels)}, {1, 0, 1});
