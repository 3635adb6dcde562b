% FLOWLEVEL  flow3d's compiled voxel work (not for direct use).
%
%   [...] = flowlevel(operation, arrays..., Name, Value, ...)
%
%   The per-voxel work of FLOW3D, one call per step of the method. The
%   operation comes first, by name; then its single arrays, all of one size
%   (normalise also takes two double ones); then every parameter it reads,
%   as Name, Value pairs in any order. There are no defaults: a parameter
%   the operation reads must be given, and one it does not read is an error.
%
%   Operation   arrays            outputs                        parameters
%   'warp'      B, A, u, v, w     W, It, M                       warp's
%   'residual'  B, A, u, v, w     res                            warp's
%   'tensor'    B, A, u, v, w     J11 .. J34 (nine), res         warp's, tensor's
%   'step'      B, A, u, v, w     U, V, W, res, extent           warp's, tensor's,
%                                                                sweeps, alpha, omega, units
%   'rigid'     B, A, u, v, w     H (6x6), b (6x1)               warp's, epsilon,
%                                                                centre, spacing
%   'reduce'    V                 R                              size, threads
%   'expand'    u, v, w           U, V, W                        size, threads
%   'finish'    u, v, w           U, V, W                        factor, motion, threads
%   'normalise' I1, I2            A, B [, scaling (1x2)]         threads
%   'smooth'    V                 S                              sigma, threads
%   'noise'     V                 fine (1x2)                     floor, threads
%   'invert'    u, v, w           U, V, W, report (1x2)          iterations, tolerance,
%                                                                threads
%   'resample'  V                 R                              map, size, threads
%   'describe'  V                 D (size by 12)                 sigma, floor, size, threads
%   'align'     B, A, u, v, w     m [, scales (1x2)]             factor, motion, mask, edge,
%                                                                axes, threads
%
%   B is the moving volume, sampled at the points the field takes A's grid
%   to, and A the fixed one: W is B warped onto A's grid (A itself where a
%   point leaves the volume), It its residual against A, and M 1 where the
%   point lies inside, 0 elsewhere.
%
%   B and A of 'warp', 'residual', 'tensor', 'step' and 'rigid', and V of
%   'reduce', may hold channels along a fourth dimension (u, v, w and a mask
%   of one channel's size): each channel is warped (or reduced) alike, the
%   tensor and the rigid step's sums are the sums of the channels' (each
%   with its own robust weights), and res is the mean of theirs; W, It and M
%   of 'warp' have one channel each.
%   The warp's parameters: 'factor' (the field is factor*(u, v, w)), 'motion'
%   (a 3x4 map of the subscripts of A's grid to the points of B beyond the
%   field, or []), 'correct' (take off the error of linear interpolation),
%   'local', 'window' and 'shrink' (match A to the warped intensities over a
%   window of three scales, voxels), 'bins' (0 for none, or map A onto the
%   warped intensities first by their mean over each of so many bins of A's
%   values, linear between the bins' centres), 'scaling' ([] for none, or
%   [mB fB mA fA]: B and A are the volumes as given, each scaled here as
%   'normalise' scales, single((B - mB) * fB) and so on, so that the caller
%   need not hold the scaled ones), 'threads' (0: one per processor). The
%   tensor's:
%   'robust' and 'epsilon' (Charbonnier weights and their width), 'gain'
%   (the residual's factor) and 'rho' (integration scale, voxels). A step
%   solves with FLOWRELAX's kernel, its sweeps shared among the threads:
%   'sweeps', 'alpha', 'omega' as its cap, smoothness weight and relaxation,
%   'units' the units of the components (voxels that are not cubic); extent
%   is [finite, longest displacement, solver seconds, sweeps run]. The
%   solve stops after the first sweep whose mean change, summed in double
%   row by row, is below 0.001; only where a mean lies within FLOWRELAX's
%   rounding of 0.001 does it run another count of sweeps than FLOWRELAX.
%   A rigid step gives the normal equations of a small rotation and shift
%   about 'centre' (subscripts), in coordinates scaled by 'spacing'.
%   'reduce' smooths V against aliasing and samples it on a grid of 'size';
%   'expand' carries a field to a finer grid of 'size';
%   'finish' gives factor*(u, v, w) plus the motion's displacement;
%   'normalise' scales both volumes together to zero mean and unit
%   deviation, A = single((I1 - m) * f) in double, and gives scaling =
%   [m f]; 'smooth' is a Gaussian of 'sigma' voxels; 'noise' the
%   fine-scale energies of V (the second NaN below 'floor'); 'invert' the
%   inverse of a field by fixed-point iteration, at most 'iterations' of
%   them (1 to 1000; report: the iterations run and the last largest
%   change, NaN where an iterate overflowed); 'resample' V sampled
%   trilinearly on a grid of 'size' at the points 'map' (3x4, or [] for the
%   subscripts) takes its voxels to; 'describe' the structural descriptor of V: for each of
%   the 12 pairs of the six neighbours at right angles, their squared
%   difference over a Gaussian patch of 'sigma' voxels, less the least of
%   the 12 at the voxel, over their mean there (held within [max('floor',
%   0.001 m), 1000 m], m its mean over V), through e^-x, each channel then
%   reduced to a grid of 'size' as 'reduce' does (V's own size: as it is);
%   V is taken times the power of two that brings its largest magnitude
%   near 1 where that lies outside [2^-32, 2^32) ('floor' scaled alike), so
%   that V at any scale gives the same descriptor. 'align' measures how well
%   B at the warp's points (by 'factor' and 'motion', each coordinate kept
%   within the volume, trilinear, no correction) aligns with A by their
%   normalised gradient fields: the mean over the voxels of 'mask' (all, for
%   []) of (a . b)^2 / ((|a|^2 + eA^2) (|b|^2 + eB^2)), a and b the half
%   central differences of A and of the warped B along each axis (0 at an
%   axis's ends), in double, each times that axis's weight in 'axes' ([1 1
%   1]: the whole gradients; 0 on an axis: the gradients within the planes
%   across it, for a volume of slices thick along it); from 0 to 1, higher
%   is better, NaN where the
%   mask leaves no voxel. The edge scales, scales = [eA eW], are 'edge'
%   times the mean gradient lengths of A and of the warped B over those
%   voxels: the measure is the same for any intensity scale of either
%   volume, and the blur of the interpolation does not count against a
%   field. The arrays of 'invert'
%   and 'describe' must be finite; no array or parameter may be complex.
%
%   Errors have the identifiers flowlevel:operation, :nargin, :nargout,
%   :class (the arrays', complex ones among them) and :size, :parameter
%   (unknown or given twice), :missing, :value (a parameter's class, size or
%   an imaginary part) and :range (a parameter's, and NaN or Inf in the
%   arrays of 'invert' and 'describe'). The work is shared among
%   threads, and the results are the same bits for any number of them.
%
%   Where each part lives in the source (level/): flowleveltable.h, the
%   table of operations and parameters, and flowlevel.cpp, this entry point,
%   its checks and a handler for each operation; levelwork.h, the kernels'
%   interface; warp.cpp (the warp, its correction, the residual),
%   matching.cpp ('local'), derivatives.h and tensor.cpp (the motion
%   tensor), smoothing.cpp (Gaussian smoothing), pyramid.cpp ('reduce',
%   'expand'), rigid.cpp, solve.cpp ('step''s solve and update, 'finish'),
%   wavefront.cpp (the solver's sweeps shared among threads),
%   normalise.cpp ('normalise', 'noise'), invert.cpp ('invert',
%   'resample'), describe.cpp ('describe'), align.cpp ('align'); the vector loops of the warp,
%   the tensor, the smoothing and the descriptor in warplanes.inc,
%   tensorlanes.inc, smoothlanes.inc and describelanes.inc, each built once
%   for the x86-64 baseline and once for AVX2 (lanepaths.h), a call taking
%   the widest the processor runs; levelcommon.* (buffers, blocks of slices,
%   the choice of path) and parallel.* (the threads) under them all.
%
%   See also FLOW3D, FLOWRELAX, VOXSAMPLE.
