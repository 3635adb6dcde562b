function [ui, vi, wi, info] = flowinvert(u, v, w, varargin)
% FLOWINVERT  Inverse of a displacement field of FLOW3D, by fixed-point iteration.
%
%   [ui, vi, wi] = flowinvert(u, v, w)
%   [ui, vi, wi] = flowinvert(u, v, w, Name, Value, ...)
%   [ui, vi, wi, info] = flowinvert(...)
%
%   The field d = (u, v, w) maps the voxel x of one grid to the point
%   x + d(x) of the other (FLOW3D's convention: with [u, v, w] =
%   flow3d(I1, I2), flowwarp(I2, u, v, w) matches I1). Its inverse e =
%   (ui, vi, wi) maps back, on the grid of the field: e(y) = -d(y + e(y)),
%   so that composing the two gives the identity, e(y) + d(y + e(y)) = 0
%   and d(x) + e(x + d(x)) = 0. So flowwarp(I1, ui, vi, wi) matches I2;
%   the inverse is a field like any other (FLOWWARP, FLOWWRITE,
%   FLOWJACOBIAN take it as they take d).
%
%   The inverse is the fixed point of e <- -d(y + e(y)), iterated from e = 0
%   with d sampled trilinearly (Chen et al., Med. Phys. 35(1), 2008). Each
%   voxel's iteration is its own; all stop together after the iteration
%   whose largest change of any component is at or below 'tolerance', or
%   after 'iterations' of them. It settles where the field is smooth and
%   does not fold (each step shrinks the error by about the largest
%   gradient of d, 0.17 for a rotation of 10 degrees).
%
%   Where y + e(y) leaves the volume, d is sampled at the nearest point
%   inside (each coordinate kept within 1 and its extent): d is continued
%   by its border values, so a uniform shift inverts exactly everywhere,
%   and near the border the inverse is that of the field so continued. The
%   inverse is thus finite everywhere; the composition holds only where
%   y + e(y) is inside the volume.
%
%   Where the field folds (Jacobian determinant at or below 0, see
%   FLOWJACOBIAN) it has no inverse: several points reach y, or none does.
%   There the iteration need not settle; e holds its last iterate, which
%   then is no inverse, info.change stays above the tolerance, and
%   flowinvert warns (flowinvert:converge; not with a tolerance of 0).
%   Where a gradient of d reaches 1 (a stretch to twice the length, say),
%   the iteration may not settle either, though an inverse exists.
%
%   Inputs
%     u, v, w   the field along rows, columns and slices, in voxels: real
%               numeric arrays of one size, 2-D (one slice; w all 0) or
%               3-D, finite in single precision (no NaN or Inf, no value
%               beyond 3.4e38: the work is done in single)
%
%   Options (Name, Value)
%     'tolerance'   the largest change, in voxels, at which the iteration
%                   stops; default 1e-3 (0: run every iteration)
%     'iterations'  the most iterations, a whole number from 1 to 1000;
%                   default 20. This bounds the work of a call: about 17 ns
%                   a voxel and iteration on one thread (a 256^3 field: 0.3 s
%                   an iteration, 5 minutes for 1000), shared among the
%                   threads. The compiled loop cannot be interrupted (Ctrl-C
%                   acts once the call returns), so that is its longest wait.
%                   Where the iteration settles, each one shrinks the error
%                   by about the field's largest gradient g: it needs about
%                   log(tolerance / largest displacement) / log(g) of them,
%                   13 for g = 0.5 and 920 for g = 0.99 (a displacement of
%                   10 voxels, the default tolerance).
%     'threads'     threads, a whole number from 0 to 1024; default 0 (the
%                   processors this process may use). The result is the
%                   same to the bit for any count.
%
%   Outputs
%     ui, vi, wi    the inverse field, single, of the field's size
%     info          a struct: iterations (run), change (the largest change
%                   of any component in the last, voxels) and converged
%                   (change at or below the tolerance)
%
%   Memory: the three outputs, a single copy of the field (when it is not
%   single) and a few slices per thread.
%
%   Errors (identifiers)
%     flowinvert:class, :complex, :empty, :size, :finite   the field (as
%                   for FLOWWARP; :size also for a 2-D field whose w is not 0)
%     flowinvert:option   options not in Name, Value pairs, or unknown
%     flowinvert:value    an option's value out of its range
%
%   Example
%     [r, c] = ndgrid(1:40, 1:48);
%     u = repmat(1.5 + 0.5 * sin(c / 8), 1, 1, 30);
%     v = repmat(-0.8 + 0.4 * cos(r / 9), 1, 1, 30);
%     w = zeros(size(u));
%     [ui, vi, wi] = flowinvert(u, v, w);
%     back = flowwarp(u, ui, vi, wi) + ui;       % about 0 inside
%
%   See also FLOW3D, FLOWWARP, FLOWJACOBIAN, FLOWWRITE.

n = checkfield('flowinvert', u, v, w);
if n(3) == 1 && any(w(:) ~= 0)
  error('flowinvert:size', ['flowinvert: a field of one slice (2-D) moves within it: ' ...
        'w must be 0.']);
end
opt = parseoptions(varargin);
[ui, vi, wi, report] = flowlevel('invert', single(u), single(v), single(w), ...
                                 'iterations', opt.iterations, 'tolerance', opt.tolerance, ...
                                 'threads', opt.threads);
info = struct('iterations', report(1), 'change', report(2), ...
              'converged', report(2) <= opt.tolerance);
if ~info.converged && opt.tolerance > 0
  warning('flowinvert:converge', ['flowinvert: the iteration did not settle in %d ' ...
          'iterations (last change %.3g voxels, tolerance %.3g): the field may fold or ' ...
          'stretch too much to invert'], info.iterations, info.change, opt.tolerance);
end
if n(3) == 1
  wi = zeros(size(ui), 'single');
end
end

function opt = parseoptions(args)
% The options, checked before any work.
opt = optionpairs('flowinvert', args, {'tolerance', 1e-3, 'iterations', 20, 'threads', 0}, 4);
value = @(name, what, ok) checkarg('flowinvert', name, opt.(name), {'value', what, ok});
opt.tolerance = value('tolerance', 'a number from 0 to 1e6', @(x) x >= 0 && x <= 1e6);
opt.iterations = value('iterations', 'a whole number from 1 to 1000', ...
                       @(x) x >= 1 && x <= 1000 && x == round(x));
opt.threads = value('threads', 'a whole number from 0 to 1024', ...
                    @(x) x >= 0 && x <= 1024 && x == round(x));
end
