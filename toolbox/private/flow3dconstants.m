function c = flow3dconstants()
% FLOW3DCONSTANTS  The tuning constants of FLOW3D (not options).
%
%   C = flow3dconstants()
%
%   The values that the measurements on the bench's pairs chose and that a
%   user does not set (they are not part of info.options). Those of a data
%   term are in its row of DATATERM; the rest:
%
%     fieldmultiple  the field is held as this multiple of itself in voxels
%                    (FLOWLEVEL's 'gain'; its warps read it times the
%                    inverse, FLOWLEVEL's 'factor'): FLOWRELAX's stop test at
%                    a mean change of 0.001 then means 0.001/fieldmultiple
%                    voxels, and the solve needs no scaled copy of the field
%     correct        take off the second-order error of linear
%                    interpolation in the warps
%     window         intensity 'local': the window of the intensity
%                    matching, a fraction of the level's mean extent
%     shrink         and the change (units of the scaled volumes) below
%                    which what the matching fits is shrunk
%     probe          intensity 'auto': the level, counted from the finest,
%                    up to which the trial runs each term (and the last of
%                    the global motion)
%     probemin       and the fewest voxels of that level (a finer one where
%                    it has fewer)
%     trialmargin    and how much better (a share of it) the measure of
%                    alignment of a costlier term must be to be taken (see
%                    TRIALTERMS)
%     noisefloor     the noise (units of the scaled volumes) above which
%                    rho and alpha grow
%     noisestep      the noise beyond noisefloor by which alpha has doubled
%                    and rho grown by half
%     noiseratios    the ratios of fine to coarse fine-scale energy between
%                    which it turns from the structure's detail into noise
%     patch          intensity 'structure': the descriptor's patch (voxels)
%     structurefloor and its floor of the local variation, times the square
%                    of each volume's fine-scale energy
%     mappedmin      and the fewest voxels of a level, besides the finest,
%                    that compares mapped intensities
%     farthest       a level's field is not trusted with a displacement
%                    beyond this fraction of its largest extent
%     affinesweeps   the global motion: Gauss-Newton steps per level at most,
%     affinestep     the movement (voxels of the level) below which a step
%                    ends them,
%     affinemin      and the fewest voxels of a level it is estimated on
%     affinekeep     the motion is kept when it leaves less than this share
%                    of the residual of no motion
%     structurekeep  the same with intensity 'structure' (the descriptors of
%                    two contrasts never agree as one contrast's intensities
%                    do)
%     noisespread    intensity 'structure': a voxel whose descriptor's
%                    channels spread (standard deviation) less than this is
%                    noise or background (see DESCRIBEPYRAMID)
%     backgroundoffset and where the two volumes' mean channels differ over
%                    the voxels that are so in both by this much or more,
%                    summed and divided by all the voxels (skull-stripped
%                    brains in two contrasts 0.13 to 0.28 on the bench's
%                    pairs, a whole head with a gain and 3% noise 0.15,
%                    demo_contrast's head 0.103; the bench's whole heads in
%                    two contrasts 0.056 to 0.062: the threshold between
%                    them by ratio), each volume's noise reads as flat
%     flat           the deviation (units of the scaled volumes) below which
%                    a coarse level of either volume counts as flat and is
%                    left out of the pyramid
%     mask           a coarse voxel is in the mask when at least this share
%                    of it lies in the finer level's mask
%     alignedge      the measure of alignment (FLOWLEVEL 'align'): its edge
%                    scales, times each volume's mean gradient length
%     alignmargin    the field aligns worse than no motion (or the global
%                    motion alone) when its measure is below theirs by more
%                    than this share of it
%     thick          voxels at least this many times as long as the
%                    smallest along an axis are thick slices: the pyramid
%                    reduces the other axes first (until the voxels are
%                    near cubes), both volumes are smoothed along it, and
%                    its first and last slice give no data term
%     thicksigma     the Gaussian (voxels of the axis) by which both volumes
%                    are smoothed along the axes of thick slices before the
%                    pyramid (see FLOW3DPYRAMID), for slices thickfull
%                    times as long as the smallest voxel or more; thinner
%                    ones by less, in proportion to their length beyond 1
%     thickfull      (see thicksigma)
%     thickweight    the smoothness weight of a level of voxels that are not
%                    cubic is alpha times the voxel's volume (in smallest
%                    voxels) to this power (see LEVELPLAN);
%                    one value, or one a level from the finest (the last
%                    value the finest level's, the first also every level
%                    coarser than the values reach), on the levels whose
%                    voxels are still thick (see thick) along an axis of
%                    thick slices of the finest level
%     nearweight     the same power on the other levels of voxels that are
%                    not cubic (near cubes, or long only where the coarsest
%                    levels' extents leave them so)
%     thickunits     the power of the voxel's length (in smallest voxels)
%                    that is the unit of each component of the field in the
%                    solver (see LEVELPLAN's solverunits)
%     tilt           the angles (degrees) by which the global motion turns
%                    an axis of thick slices up to which thicksigma,
%                    thickweight and thickunits hold and from which
%                    tiltsigma, tiltweight and tiltunits do (in proportion
%                    in between): the slices of the two scans then average
%                    the anatomy along other directions, smoothing across
%                    them adds to that mismatch, and the data term, which
%                    the mismatch makes noisier, calls for a smoother field
%                    (see FLOW3D's TILTEDSLICES)
%     tiltsigma      (see tilt)
%     tiltweight     (see tilt)
%     tiltunits      (see tilt)
%
%   The option 'thickness' (I2 acquired in slices thicker than I1's voxels
%   and brought onto I1's grid by interpolation; I1 is smoothed along an
%   axis of I2's slices to the profile of I2's voxels, see FLOW3DPYRAMID):
%     slabunits      on a level whose extent along that axis is a
%                    fraction f of the finest level's (the slices f t of its
%                    voxels thick), the field's component along the axis is
%                    in units max(1, f t)^slabunits times as long (see
%                    LEVELPLAN)
%
%   Example
%     c = flow3dconstants();  c.probe
%
%   See also FLOW3D, FLOW3DOPTIONS, DATATERM.

c = struct();
c.fieldmultiple = 10;
c.correct = true;
c.window = 0.06;
c.shrink = 0.02;
c.probe = 3;
c.probemin = 2^13;
c.trialmargin = 1e-3;
c.noisefloor = 0.02;
c.noisestep = 0.25;
c.noiseratios = [3 5];
c.patch = 0.7;
c.structurefloor = 1;
c.mappedmin = 2^18;
c.farthest = 0.25;
c.affinesweeps = 30;
c.affinestep = 0.01;
c.affinemin = 2000;
c.affinekeep = 0.5;
c.structurekeep = 0.75;
c.noisespread = 0.15;
c.backgroundoffset = 0.08;
c.flat = 0.01;
c.mask = 0.99;
c.alignedge = 1;
c.alignmargin = 0.02;
c.thick = 1.5;
c.thicksigma = 0.8;
c.thickfull = 2.35;
c.thickweight = -0.875;
c.nearweight = 0.5;
c.thickunits = 1.5;
c.tilt = [2 8];
c.tiltsigma = 0.6;
c.tiltweight = 0;
c.tiltunits = 2;
% The option 'thickness'.
c.slabunits = 0.5;
end
