% flow3d on slices thicker than the rows and columns ('spacing'): the
% pyramid's sizes, the first and last slices, a thick pair of real anatomy
% whose field is known, and the same bits for any thread count.

%!function V = texture (n, thick)
%!  % A texture with structure on every axis (wavelengths of 8 to 30 voxels
%!  % of the thin grid), on a grid of n voxels whose slices are thick times
%!  % as long as the rows and columns.
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), thick * (1:n(3)));
%!  V = smoothtexture (r, c, s) + 0.5 * sin (0.8 * r + 0.3 * c) .* cos (0.4 * s - 0.2 * r);
%!endfunction

%!function [I1, I2, T, M] = vertexpair (t, tilt)
%!  % The top of mricron-data's ch2.nii.gz, halved to 2 mm on every axis and
%!  % seen through a smooth field of up to 2.6 mm along the rows, columns
%!  % and slices; the two scans made of slices t times as thick (each the
%!  % mean of the t thin ones it covers), 16 of them, the lowest cut through
%!  % the brain. The moving scan is warped from the whole head, so that its
%!  % lowest slice shows what lies below as a scan would; with tilt, the head
%!  % is also turned by tilt degrees about the rows' axis through the
%!  % volume's centre, which tilts the slices of one scan against the
%!  % other's. T: the field at the thick slices' centres (its third
%!  % component in thick slices); M: the head below the top slice. [] without
%!  % mricron-data.
%!  I1 = [];  I2 = [];  T = [];  M = [];
%!  file = "/usr/share/mricron/templates/ch2.nii.gz";
%!  if (! exist (file, "file"))
%!    return;
%!  end
%!  V = double (niiread (file))(1:180, 1:216, 1:180);
%!  V = squeeze (mean (mean (mean (reshape (V, 2, 90, 2, 108, 2, 90), 1), 3), 5));
%!  V = V / max (V(:));
%!  n = size (V);
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  a = tilt * pi / 180;
%!  o = (n + 1) / 2;
%!  D = @(r, c, s) cat (4, 1.2 * sin (2 * pi * c / 150 + 0.4) .* cos (2 * pi * s / 130), ...
%!                         -1.0 * cos (2 * pi * r / 140) .* sin (2 * pi * s / 120 + 1) ...
%!                         + (cos (a) - 1) * (c - o(2)) - sin (a) * (s - o(3)), ...
%!                         1.3 * sin (2 * pi * r / 160 + 2) .* cos (2 * pi * c / 170) ...
%!                         + sin (a) * (c - o(2)) + (cos (a) - 1) * (s - o(3)));
%!  x = {r, c, s};
%!  for k = 1:40
%!    d = D (x{:});
%!    x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%!  end
%!  W = interpn (V, x{:}, "linear", 0);
%!  z0 = n(3) - 16 * t;
%!  slab = @(A) single (squeeze (mean (reshape (A(:, :, z0+1:end), n(1), n(2), t, 16), 3)));
%!  I1 = slab (V);
%!  I2 = slab (W);
%!  [R, C, S] = ndgrid (1:n(1), 1:n(2), z0 + (0:15) * t + (t + 1) / 2);
%!  T = D (R, C, S);
%!  T(:, :, :, 3) = T(:, :, :, 3) / t;
%!  M = I1 > 0.15;
%!  M(:, :, end) = false;
%!endfunction

%!test
%! % The pyramid of thick slices reduces the rows and columns first, until
%! % the voxels are near cubes, and then every axis; voxels near cubes
%! % reduce every axis from the start. The thick axis may be any of the
%! % three.
%! cases = {[48 52 16], [1 1 3],   {[48 52 16], [24 26 16], [12 13 8], [6 7 4]}
%!          [48 52 10], [1 1 5],   {[48 52 10], [24 26 10], [12 13 10], [6 7 5]}
%!          [16 52 48], [3 1 1],   {[16 52 48], [16 26 24], [8 13 12], [4 7 6]}
%!          [48 52 40], [1 1 1.2], {[48 52 40], [24 26 20], [12 13 10], [6 7 5]}};
%! for q = 1:rows (cases)
%!   [n, h, want] = cases{q, :};
%!   A = texture (n, max (h) / min (h));
%!   [~, ~, ~, info] = flow3d (A, A, "spacing", h, "levels", 4);
%!   assert (isequal ({info.levels.size}, fliplr (want)), "case %d: %s", q, mat2str (cat (1, info.levels.size)));
%! end

%!test
%! % The first and last slices: two thick scans of a pattern that varies along
%! % the slices too, one shifted by (0.6, -0.4, 0.3) voxels. The shift is
%! % found on every slice within 0.04 voxels (0.014 and 0.019 measured at the
%! % two ends, 0.008 in the middle; 0.022 and 0.017 without the smoothing
%! % along the slices). The end slices are smoothed with fewer neighbours
%! % than the inside: renormalised one-sided, their bias spread through the
%! % smoothness to every slice (0.18 at the ends, 0.07 in the middle).
%! n = [40 44 14];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! f = @(r, c, s) sin (0.35 * r + 0.2 * c) + cos (0.3 * c - 0.5 * s) + 0.6 * sin (0.45 * s + 0.15 * r);
%! [u, v, w] = flow3d (f (r, c, s), f (r - 0.6, c + 0.4, s - 0.3), "spacing", [1 1 3]);
%! inner = @(X) X(8:end-7, 8:end-7, :);
%! off = squeeze (median (median (abs (inner (u) - 0.6) + abs (inner (v) + 0.4) + abs (inner (w) - 0.3), 1), 2));
%! assert (all (off < 0.04), sprintf ("%.4f ", off));

%!test
%! % A thick pair of real anatomy whose field is known (vertexpair): the top
%! % of a head cut across by slices 3 and 5 times as thick as the rows and
%! % columns, where the head's cross-section shrinks to the vertex. The
%! % mean error (mm) over the head and over the top four slices below the
%! % last: without the smoothing along the thick slices 0.74 and 1.20 (3x),
%! % 0.59 and 0.89 (5x); smoothed by 0.6 slices 0.60 and 0.97, 0.45 and
%! % 0.67; by 0.8 (now, measured) 0.55 and 0.76, 0.40 and 0.47. The same
%! % slices tilted by 10 degrees between the scans take less smoothing and
%! % a smoother field: 0.58 and 0.80 (3x), 0.73 and 0.96 (5x) measured;
%! % 0.77 and 0.84, 0.90 and 1.01 as untilted slices.
%! cases = [3 0 0.59 0.82
%!          5 0 0.43 0.51
%!          3 10 0.63 0.87
%!          5 10 0.79 1.04];
%! for q = 1:rows (cases)
%!   [t, tilt] = num2cell (cases(q, 1:2)){:};
%!   [I1, I2, T, M] = vertexpair (t, tilt);
%!   if (isempty (I1))
%!     printf ("skipped: no mricron-data (Debian: apt-get install mricron-data)\n");
%!     return;
%!   end
%!   [u, v, w] = flow3d (I1, I2, "spacing", [1 1 t]);
%!   e = 2 * sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 + (t * (w - T(:,:,:,3))).^2);
%!   top = M;
%!   top(:, :, 1:end-5) = false;
%!   got = [mean(e(M)), mean(e(top))];
%!   assert (got < cases(q, 3:4), sprintf ("t %d, tilt %d: %.3f %.3f", t, tilt, got));
%! end

%!test
%! % The same bits for any thread count, on a thick pair large enough for
%! % threads (76800 voxels).
%! n = [64 60 20];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! A = texture (n, 3);
%! B = interpn (A, r - 0.4, c + 0.3, s - 0.2, "linear", 0);
%! [u, v, w] = flow3d (A, B, "spacing", [1.5 1.5 4.5], "threads", 1);
%! for q = [2 3 7]
%!   [u2, v2, w2] = flow3d (A, B, "spacing", [1.5 1.5 4.5], "threads", q);
%!   assert (isequal ({u2, v2, w2}, {u, v, w}), sprintf ("%d threads", q));
%! end

%!test
%! % Where the probe of "auto" is coarser than the finest level (96x96x24 of
%! % 1x1x4: the third level from the finest, 24x24x24, has 2^13 voxels or
%! % more), its trial runs the first half of that level's warps for every
%! % term, and the other half for the term taken only: the field goes on from there and
%! % is that of the term forced, to the bit, with the same levels. A shift
%! % (the trial's measures within 0.2%), and the shift under a smooth gain
%! % of +-30%, which "local" aligns plainly better.
%! n = [96 96 24];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! A = texture (n, 4) + 3;
%! B = interpn (A, r - 0.6, c + 0.4, s - 0.2, "linear", 3);
%! gain = 1 + 0.3 * sin (2 * pi * r / 90) .* cos (2 * pi * c / 110);
%! cases = {B, B .* gain};
%! for q = 1:2
%!   [u, v, w, info] = flow3d (A, cases{q}, "spacing", [1 1 4]);
%!   taken = strcmp ({info.trial.intensity}, info.intensity);
%!   assert (numel (info.levels) == 5 && info.trial(taken).diverged == 0);
%!   [u2, v2, w2, forced] = flow3d (A, cases{q}, "spacing", [1 1 4], "intensity", info.intensity);
%!   assert (isequal ({u, v, w}, {u2, v2, w2}), info.intensity);
%!   assert (isequal ([info.levels.ran], [forced.levels.ran]), info.intensity);
%! end
%! assert (info.intensity, "local");
