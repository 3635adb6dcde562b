% flow3d on a scan of thick slices brought onto the grid of a fine scan
% (flowresample) and registered there with 'thickness': a pair whose field
% is known, the thick axis along the slices and along the rows, and the
% same bits for any thread count.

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

%!test
%! % The field of a mixed pair, against the plain call on the same grid:
%! % slices 3 and 5 times as thick along the slices, and 3 times along the
%! % rows (the pair turned). Measured: 0.417 -> 0.117, 0.942 -> 0.363 and
%! % 0.417 -> 0.117 voxels of mean error over the interior (0.183, 0.536
%! % and 0.184 with 'thickness' but no mask: the thick scan's fill of 0
%! % beyond its outer slices' centres taken for anatomy).
%! cases = {3, [1 2 3], 0.15
%!          5, [1 2 3], 0.42
%!          3, [3 2 1], 0.15};
%! for q = 1:rows (cases)
%!   [t, order, limit] = cases{q, :};
%!   [F, M, inside, truth, thickness] = mixedpair (t, [48 52 45]);
%!   assert (thickness, [1 1 t]);
%!   thickness = thickness(order);
%!   turn = @(X) permute (X, [order 4]);
%!   [F, M, inside, truth] = deal (turn (F), turn (M), turn (inside), turn (truth)(:, :, :, order));
%!   box = @(X) X(6:end-5, 6:end-5, 6:end-5);
%!   err = @(u, v, w) mean (box (sqrt ((u - truth(:,:,:,1)).^2 + (v - truth(:,:,:,2)).^2 ...
%!                                     + (w - truth(:,:,:,3)).^2))(:));
%!   [u, v, w] = flow3d (F, M);
%!   plain = err (u, v, w);
%!   [u, v, w, info] = flow3d (F, M, "thickness", thickness, "mask", inside);
%!   e = err (u, v, w);
%!   assert (info.options.thickness, thickness);
%!   assert (e < limit && e < 0.5 * plain, "case %d: %.3f against %.3f", q, e, plain);
%! end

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
