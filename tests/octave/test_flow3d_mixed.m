% flow3d on a scan of thick slices brought onto the grid of a fine scan
% (flowresample) and registered there with 'thickness': a pair whose field
% is known, the thick axis along the slices and along the rows, its first
% and last slices, nibabel's MRI as a mixed pair, and the same bits for any
% thread count.

%!function [F, M, inside, truth, thickness] = mixedpair (t, n)
%!  % A fine volume of size n, with structure along the slices finer than
%!  % slices t voxels thick (wavelengths of 7 to 30 voxels), and a scan of
%!  % it seen through a smooth field of up to 1.2 voxels, made of slices t
%!  % times as thick (each the mean of the t voxels it covers) and brought
%!  % back onto the fine grid through both headers as a user does
%!  % (flowresample). inside: the fine voxels within the thick scan (0
%!  % beyond its outer slices' centres); truth: the field, n by 3;
%!  % thickness: the thick scan's slices in fine voxels from both headers,
%!  % as flow3d's help and the README take it.
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  f = @(r, c, s) smoothtexture (r, c, s) + 0.6 * sin (0.9 * s + 0.3 * r) .* cos (0.2 * c);
%!  D = @(r, c, s) cat (4, 1.2 * sin (2 * pi * c / 90 + 0.4) .* cos (2 * pi * s / 80), ...
%!                         -1.0 * cos (2 * pi * r / 85) .* sin (2 * pi * s / 95 + 1), ...
%!                         1.1 * sin (2 * pi * r / 100 + 2) .* cos (2 * pi * c / 90));
%!  % The moving scan at y is the fine one at x with x + D(x) = y.
%!  x = {r, c, s};
%!  for k = 1:30
%!    d = D (x{:});
%!    x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%!  end
%!  F = single (f (r, c, s));
%!  W = f (x{:});
%!  k = floor (n(3) / t);
%!  T = single (squeeze (mean (reshape (W(:, :, 1:t*k), n(1), n(2), t, k), 3)));
%!  % The thick slice j (0-based) is centred on the fine slice t j + (t - 1) / 2.
%!  hdrT = struct ("affine", [1 0 0 0; 0 1 0 0; 0 0 t (t - 1) / 2; 0 0 0 1]);
%!  ref = struct ("affine", eye (4), "dim", n);
%!  [M, inside] = flowresample (T, hdrT, ref);
%!  thickness = max (1, max (abs (ref.affine(1:3, 1:3) \ hdrT.affine(1:3, 1:3)), [], 2)');
%!  truth = D (r, c, s);
%!endfunction

%!function [F, M, inside, truth] = mripair (t)
%!  % nibabel's anatomical.nii (a T1 of 33x41x25 at 2 mm, from Debian's
%!  % python3-nibabel) brought to 1 mm by splines (65x81x49), whose brain
%!  % fills the volume, seen through a smooth field of up to 1.5 voxels; the
%!  % moving scan made of slices t voxels thick and brought back onto the
%!  % fine grid by flowresample, as mixedpair does. [] without the file.
%!  F = [];  M = [];  inside = [];  truth = [];
%!  file = "/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii";
%!  if (! exist (file, "file"))
%!    return;
%!  end
%!  V = double (niiread (file));
%!  m = size (V);
%!  [r, c, s] = ndgrid (1:0.5:m(1), 1:0.5:m(2), 1:0.5:m(3));
%!  V = interp3 (V, c, r, s, "spline");
%!  V = (V - min (V(:))) / (max (V(:)) - min (V(:)));
%!  n = size (V);
%!  D = @(x) cat (4, 1.5 * sin (pi * x{2} / n(2) + 0.3) .* cos (pi * x{3} / n(3) + 1.1), ...
%!                   1.5 * sin (pi * x{1} / n(1) + 1.7) .* cos (pi * x{3} / n(3) + 0.4), ...
%!                   1.5 * sin (pi * x{1} / n(1) + 2.5) .* cos (pi * x{2} / n(2) + 2.0));
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  x = {r, c, s};
%!  for k = 1:40
%!    d = D (x);
%!    x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%!  end
%!  W = interp3 (V, x{2}, x{1}, x{3}, "linear", 0);
%!  k = floor (n(3) / t);
%!  T = single (squeeze (mean (reshape (W(:, :, 1:t*k), n(1), n(2), t, k), 3)));
%!  hdrT = struct ("affine", [1 0 0 0; 0 1 0 0; 0 0 t (t - 1) / 2; 0 0 0 1]);
%!  [M, inside] = flowresample (T, hdrT, struct ("affine", eye (4), "dim", n));
%!  F = single (V);
%!  truth = D ({r, c, s});
%!endfunction

%!test
%! % The field of a mixed pair, against the plain call on the same grid:
%! % slices 3 and 5 times as thick along the slices, and 3 times along the
%! % rows (the pair turned); over the interior, and over the first and last
%! % two slices' thickness, where the fine scan's smoothing across the
%! % slices is cut short by the volume's end. Measured: mean errors of
%! % 0.117, 0.388 and 0.117 voxels over the interior (the plain call 0.417,
%! % 0.942, 0.417), and of 0.198, 0.479 and 0.198 at the ends (0.369, 0.532
%! % and 0.369 with the outer slices in the data term).
%! cases = {3, [1 2 3], 0.15, 0.25
%!          5, [1 2 3], 0.42, 0.51
%!          3, [3 2 1], 0.15, 0.25};
%! for q = 1:rows (cases)
%!   [t, order, limit, endlimit] = cases{q, :};
%!   [F, M, inside, truth, thickness] = mixedpair (t, [48 52 45]);
%!   assert (thickness, [1 1 t]);
%!   thickness = thickness(order);
%!   turn = @(X) permute (X, [order 4]);
%!   [F, M, inside, truth] = deal (turn (F), turn (M), turn (inside), turn (truth)(:, :, :, order));
%!   % The box 5 voxels in from every face; the ends: 2 t voxels from either
%!   % end of the thick axis, 5 in from the other faces.
%!   n = size (F);
%!   d = find (thickness > 1);
%!   box = {6:n(1)-5, 6:n(2)-5, 6:n(3)-5};
%!   ends = box;
%!   ends{d} = [1:2*t, n(d)-2*t+1:n(d)];
%!   err = @(u, v, w, at) mean (reshape (sqrt ((u - truth(:,:,:,1)).^2 + (v - truth(:,:,:,2)).^2 ...
%!                                             + (w - truth(:,:,:,3)).^2)(at{:}), [], 1));
%!   [u, v, w] = flow3d (F, M);
%!   plain = err (u, v, w, box);
%!   [u, v, w, info] = flow3d (F, M, "thickness", thickness, "mask", inside);
%!   e = err (u, v, w, box);
%!   atends = err (u, v, w, ends);
%!   assert (info.options.thickness, thickness);
%!   assert (e < limit && e < 0.5 * plain, "case %d: %.3f against %.3f", q, e, plain);
%!   assert (atends < endlimit, "case %d: %.3f at the ends", q, atends);
%! end

%!test
%! % nibabel's MRI as a mixed pair, slices 5 voxels thick: intensity 'auto'
%! % within 10% of the better of 'same' and 'structure' forced. Measured:
%! % 0.355 voxels of mean error over the interior ('same', as 'auto' takes
%! % it; 'structure' 0.508, 'local' 0.403); 0.414 with the fine scan smoothed
%! % by a Gaussian of the profile's variance, the outer slices in the data
%! % term and the measure of alignment over the whole gradients.
%! [F, M, inside, truth] = mripair (5);
%! if (isempty (F))
%!   printf ("skipped: no nibabel test data (Debian: apt-get install python3-nibabel)\n");
%!   return;
%! end
%! err = @(u, v, w) mean (reshape (sqrt ((u - truth(:,:,:,1)).^2 + (v - truth(:,:,:,2)).^2 ...
%!                                       + (w - truth(:,:,:,3)).^2)(6:end-5, 6:end-5, 6:end-5), [], 1));
%! opts = {"thickness", [1 1 5], "mask", inside};
%! [u, v, w, info] = flow3d (F, M, opts{:});
%! e = err (u, v, w);
%! forced = zeros (1, 2);
%! for q = 1:2
%!   [u, v, w] = flow3d (F, M, opts{:}, "intensity", {"same", "structure"}{q});
%!   forced(q) = err (u, v, w);
%! end
%! assert (e < 0.38, "%.3f", e);
%! assert (e <= max (1.1 * min (forced), min (forced) + 0.01), "'%s' %.3f against %.3f, %.3f", ...
%!         info.intensity, e, forced);

%!test
%! % The same bits for any thread count (the finest level, 112320 voxels,
%! % on threads).
%! [F, M, inside] = mixedpair (3, [48 52 45]);
%! opts = {"thickness", [1 1 3], "mask", inside};
%! [u, v, w] = flow3d (F, M, opts{:}, "threads", 1);
%! for q = [2 3 7]
%!   [u2, v2, w2] = flow3d (F, M, opts{:}, "threads", q);
%!   assert (isequal ({u2, v2, w2}, {u, v, w}), sprintf ("%d threads", q));
%! end
