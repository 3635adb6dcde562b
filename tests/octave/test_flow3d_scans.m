% flow3d on pairs made like scans: a finer texture on a bright base seen
% through a smooth field, with a gain and noise between the scans, sliding
% halves, a moved volume, voxels that are not cubic. As in test_flow3d.m, the
% truth is exact and errors are taken over the interior.

%!function [I1, I2, T, e] = scans (intensity, n)
%!  % Two scans of a finer texture (wavelengths of 6 to 16 voxels) on a bright
%!  % base, as in an MRI: I2 is I1 seen through a smooth field of up to 1.3
%!  % voxels; with intensity, I2 also carries a smooth gain of up to 15% and
%!  % noise of 2% of the mean intensity. e(u, v, w): the end-point error over
%!  % the interior. n: the size, 40x44x36 unless given.
%!  if (nargin < 2)
%!    n = [40 44 36];
%!  end
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  tex = @(r, c, s) sin (0.9 * r + 0.4 * c) .* cos (0.7 * s - 0.3 * r) ...
%!                   + cos (0.8 * c + 0.5 * s) + 0.7 * sin (0.6 * (r - c) + 1.1 * s);
%!  [D, x] = smoothfield (r, c, s, 0.6);
%!  I1 = 1 + 0.3 * tex (r, c, s);
%!  I2 = 1 + 0.3 * tex (x{:});
%!  if intensity
%!    randn ("state", 1);
%!    I2 = (1 + 0.15 * sin (2 * pi * r / 60 + 0.5) .* cos (2 * pi * c / 55 + 0.3)) .* I2 ...
%!         + 0.02 * randn (n);
%!  end
%!  T = D (r, c, s);
%!  e = @(u, v, w) sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 ...
%!                       + (w - T(:,:,:,3)).^2)(6:end-5, 6:end-5, 5:end-4);
%!endfunction

%!function id = raised (varargin)
%!  % The identifier of what flow3d (varargin{:}) raises ("" for nothing),
%!  % under the warning states of the caller.
%!  id = "";
%!  try
%!    flow3d (varargin{:});
%!  catch err
%!    id = err.identifier;
%!  end
%!endfunction

%!function [D, x] = smoothfield (r, c, s, axial)
%!  % A smooth field D (up to 0.9 voxels along rows and columns, axial along
%!  % slices) and the points x it carries onto the grid: x + D(x) = (r, c, s),
%!  % so that I2 = I1(x) is I1 seen through it.
%!  D = @(r, c, s) cat (4, 0.9 * sin (2 * pi * c / 80 + 0.4) .* cos (2 * pi * s / 70), ...
%!                         -0.8 * cos (2 * pi * r / 90) .* sin (2 * pi * s / 60 + 1), ...
%!                         axial * sin (2 * pi * r / 75 + 2) .* cos (2 * pi * c / 85));
%!  x = {r, c, s};
%!  for k = 1:60
%!    d = D (x{:});
%!    x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%!  end
%!endfunction

%!test
%! % A gain and noise between the scans: the default (intensity "auto") sees
%! % that the intensities differ and matches them, and the field is found
%! % within a mean of 0.05 voxels (0.027 measured; 0.021 on the same pair
%! % without gain and noise). The texture's own detail (wavelengths down to
%! % 6 voxels) outweighs the noise at the finest scale, so no more smoothness
%! % is called for.
%! % The brightness constancy of intensity "same" takes the gain for motion:
%! % a coarse level runs away, which flow3d reports.
%! [I1, I2, T, e] = scans (true);
%! [u, v, w, info] = flow3d (I1, I2);
%! err = e (u, v, w);
%! assert (info.intensity, "local");
%! [u2, v2, w2] = flow3d (I1, I2, "intensity", "local");
%! assert (isequal ({u, v, w}, {u2, v2, w2}));
%! assert (mean (err(:)) < 0.05);
%! assert (max (err(:)) < 0.15);
%! assert (info.diverged, 0);
%! warning ("error", "flow3d:diverged", "local");
%! assert (raised (I1, I2, "intensity", "same"), "flow3d:diverged");
%! warning ("off", "flow3d:diverged", "local");
%! [u2, v2, w2, info] = flow3d (I1, I2, "intensity", "same");
%! % The field of the last sound level is kept, or no motion where that
%! % aligns the pair better.
%! assert (info.diverged > 1 && any (info.kept == [0, info.diverged - 1]));
%! assert (info.align(1) >= info.align(2));
%! assert (numel (info.levels), info.diverged);

%!test
%! % The gain pair made at 96x100x64: on its three coarsest levels the
%! % texture is reduced away and only the gain is left, which a field would
%! % take for a uniform drift (15 voxels by the finest level). The pyramid
%! % ends above such flat levels, and the field is found within a mean of
%! % 0.08 voxels (0.051 measured), with no warning.
%! [I1, I2, T, e] = scans (true, [96 100 64]);
%! warning ("error", "flow3d:fit", "local");
%! warning ("error", "flow3d:diverged", "local");
%! [u, v, w, info] = flow3d (I1, I2);
%! err = e (u, v, w);
%! assert (mean (err(:)) < 0.08);
%! assert (numel (info.levels), 3);
%! assert (info.fit(1) < 0.5 * info.fit(2));
%! % Made at 64x70x50, the pair fits worse than no motion by brightness
%! % constancy ("same" takes the gain for motion: a residual of 0.57 against
%! % 0.39) and aligns worse by the measure, and flow3d says so; "auto"
%! % matches the gain and fits.
%! [I1, I2] = scans (true, [64 70 50]);
%! assert (raised (I1, I2, "intensity", "same"), "flow3d:fit");
%! warning ("off", "flow3d:fit", "local");
%! [~, ~, ~, info] = flow3d (I1, I2, "intensity", "same");
%! assert (info.fit(1) > 1.1 * info.fit(2) && isnan (info.fit(3)));
%! assert (info.align(1) < 0.95 * info.align(2));
%! warning ("error", "flow3d:fit", "local");
%! [~, ~, ~, info] = flow3d (I1, I2);
%! assert (info.fit(1) < 0.5 * info.fit(2));

%!test
%! % Two contrasts of one texture: I2 is a function of the texture that I1
%! % shows, seen through the smooth field, that no increasing linear one
%! % approximates (the contrast inverted, a cosine of it under a smooth gain
%! % of up to 15%, its magnitude), with 2% noise. "auto" tries every term on
%! % its coarse levels and takes "structure", whose field aligns the pair
%! % best there by the normalised gradient fields of the terms that did not
%! % diverge (info.trial); the field
%! % is found within a mean of 0.12 voxels (0.022 to 0.081 measured; no
%! % motion 0.52), and fits far better than no motion, on any ranges of the
%! % two scans. By brightness constancy ("same") the field runs away or ends
%! % far off, and aligns the pair worse than no motion.
%! [I1, ~, T, e] = scans (false);
%! n = size (I1);
%! [~, t] = scans (false);
%! t = (t - 1) / 0.3;
%! [r, c] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! gain = 1 + 0.15 * sin (2 * pi * r / 60 + 0.5) .* cos (2 * pi * c / 55 + 0.3);
%! randn ("state", 3);
%! warning ("error", "flow3d:fit", "local");
%! for f = {@(t) 2 - 0.3 * t, @(t) gain .* (1 + 0.3 * cos (1.6 * t)), @(t) 1 + 0.3 * abs (t)}
%!   I2 = f{1} (t) + 0.02 * randn (n);
%!   [u, v, w, info] = flow3d (I1, I2);
%!   assert (info.intensity, "structure");
%!   err = e (u, v, w);
%!   assert (mean (err(:)) < 0.12);
%!   assert (info.fit(1) < 0.5 * info.fit(2));
%!   assert ({info.trial.intensity}, {"same", "local", "structure"});
%!   % (a term whose trial diverged is not taken)
%!   sound = [info.trial.diverged] == 0;
%!   assert (sound(3) && info.trial(3).align == max ([info.trial(sound).align]));
%!   % Scans of their own ranges: each is scaled on its own.
%!   [u, v, w, info] = flow3d (250 * I1, I2 / 50);
%!   assert (info.intensity, "structure");
%!   err = e (u, v, w);
%!   assert (mean (err(:)) < 0.12);
%!   warning ("off", "flow3d:diverged", "local");
%!   warning ("off", "flow3d:fit", "local");
%!   [u, v, w, info] = flow3d (I1, I2, "intensity", "same");
%!   warning ("error", "flow3d:fit", "local");
%!   err = e (u, v, w);
%!   assert (mean (err(:)) > 0.4);
%!   assert (info.align(1) <= info.align(2));
%! end

%!test
%! % On a volume whose finer levels have an intensity window of 5 voxels or
%! % more, the window's sums are formed on a coarser grid. The pair with a
%! % gain, resampled to 2.25 times its size (90x99x81, a window of 5.4 voxels
%! % at full size, a field of up to 2.9 voxels): the gain is matched as well
%! % as with the window's sums at full size (mean error below 0.15 voxels;
%! % 0.107 measured, 0.106 with the sums at full size).
%! [I1, I2, T] = scans (true);
%! n = size (I1);
%! k = 2.25;
%! m = round (k * n);
%! at = @(d) min (max ((single (1:m(d)) - 0.5) / k + 0.5, 1), n(d));
%! [c, r, s] = meshgrid (at (2), at (1), at (3));
%! up = @(V) voxsample (single (V), c, r, s);
%! [u, v, w, info] = flow3d (up (I1), up (I2));
%! assert (info.intensity, "local");
%! err = sqrt ((u - k * up (T(:,:,:,1))).^2 + (v - k * up (T(:,:,:,2))).^2 ...
%!             + (w - k * up (T(:,:,:,3))).^2)(12:end-11, 12:end-11, 10:end-9);
%! assert (mean (err(:)) < 0.15);
%! assert (max (err(:)) < 0.6);

%!test
%! % The noise estimate (info.noise) tells noise from detail: 2% noise on a
%! % texture that the grid resolves is seen and met with more smoothness; the
%! % detail of a texture that reaches the voxel size (as in a scan at its own
%! % resolution) is not taken for noise, nor is a clean smooth texture.
%! n = [32 36 24];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! resolved = 1 + 0.3 * smoothtexture (r, c, s);
%! randn ("state", 2);
%! k = [1 2 1] / 4;
%! fine = convn (randn (n), k' .* k .* reshape (k, 1, 1, 3), "same");
%! fast = {"levels", 1, "warps", 1, "sweeps", 1, "intensity", "same"};
%! for V = {resolved, fine}
%!   [~, ~, ~, info] = flow3d (V{1}, V{1}, fast{:});
%!   assert ([info.noise < 0.02, info.alpha, info.rho], [1, 0.0075, 2]);
%! end
%! [~, ~, ~, info] = flow3d (resolved, resolved + 0.02 * randn (n), fast{:});
%! assert (info.noise > 0.04 && info.alpha > 0.0075 && info.rho > 2);

%!test
%! % Without gain and noise, "auto" keeps brightness constancy, and "local"
%! % would lose nothing either: mean error below 0.03 every way (0.021
%! % measured), no boost of the smoothness. "auto" goes on from its trial of
%! % the way it takes: its field is that way's, to the bit. info.trial gives
%! % each term's measure at the probe (the finest level here: the third has
%! % fewer than 2^13 voxels), from 0 to 1, and the rule: a costlier term only where it
%! % aligns the pair better by more than 0.1% of the cheaper one's measure.
%! [I1, I2, T, e] = scans (false);
%! fields = struct ();
%! for opt = {"auto", "same", "local"}
%!   [u, v, w, info] = flow3d (I1, I2, "intensity", opt{1});
%!   fields.(opt{1}) = {u, v, w};
%!   err = e (u, v, w);
%!   assert (mean (err(:)) < 0.03, opt{1});
%!   assert ([info.alpha, info.rho], [0.0075, 2]);
%!   assert (info.intensity, strrep (opt{1}, "auto", "same"));
%!   if (strcmp (opt{1}, "auto"))
%!     trial = info.trial;
%!   else
%!     assert (isempty (info.trial));
%!   end
%! end
%! assert (isequal (fields.auto, fields.same));
%! assert ({trial.intensity}, {"same", "local", "structure"});
%! m = [trial.align];
%! assert (all (m > 0 & m < 1) && all ([trial.diverged] == 0));
%! assert (all (m(2:3) <= m(1) * 1.001));

%!test
%! % Two halves sliding past each other by 1 voxel each way along an oblique
%! % plane (the field jumps by 2 voxels there). The smoothness blurs the
%! % jump: within 3 voxels of the plane the mean error is below 0.55 (0.46
%! % measured), farther off below 0.25 (0.03). The rigid part of this motion
%! % is not taken for a global motion.
%! n = [40 44 36];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! tex = @(r, c, s) sin (0.9 * r + 0.4 * c) .* cos (0.7 * s - 0.3 * r) ...
%!                  + cos (0.8 * c + 0.5 * s) + 0.7 * sin (0.6 * (r - c) + 1.1 * s);
%! nn = [1 0.5 0.3] / norm ([1 0.5 0.3]);
%! t = cross (nn, [0 0 1]);  t = t / norm (t);
%! ctr = (n + 1) / 2 + 0.37;
%! dist = nn(1) * (r - ctr(1)) + nn(2) * (c - ctr(2)) + nn(3) * (s - ctr(3));
%! side = sign (dist);
%! % The field is constant on each side and along the plane: exact inverse.
%! I1 = 1 + 0.3 * tex (r, c, s);
%! I2 = 1 + 0.3 * tex (r - side * t(1), c - side * t(2), s - side * t(3));
%! [u, v, w] = flow3d (I1, I2);
%! err = sqrt ((u - side * t(1)).^2 + (v - side * t(2)).^2 + (w - side * t(3)).^2);
%! core = false (n);  core(6:end-5, 6:end-5, 5:end-4) = true;
%! assert (mean (err(core & abs (dist) <= 3)) < 0.55);
%! assert (mean (err(core & abs (dist) > 6)) < 0.25);

%!function [I1, I2, A] = moved (n, h, axis, degrees, shift)
%!  % A textured head-like blob and the same blob after a rigid motion in
%!  % millimetres (voxels of size h): I2(A x) = I1(x) with A in voxels.
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  ctr = (n(:) + 1) / 2;
%!  blob = @(r, c, s) exp (-(((r - ctr(1)) * h(1)).^2 / 150 + ((c - ctr(2)) * h(2)).^2 / 200 ...
%!                          + ((s - ctr(3)) * h(3)).^2 / 130)) ...
%!                    .* (1 + 0.3 * smoothtexture (r * h(1), c * h(2), s * h(3)));
%!  k = axis(:) / norm (axis);  t = degrees * pi / 180;
%!  K = [0 -k(3) k(2); k(3) 0 -k(1); -k(2) k(1) 0];
%!  R = eye (3) + sin (t) * K + (1 - cos (t)) * K * K;
%!  H = diag ([h(:); 1]);
%!  c0 = ctr .* h(:);
%!  A = H \ [R, c0 + shift(:) - R * c0; 0 0 0 1] * H;
%!  y = A \ [r(:) c(:) s(:) ones(numel (r), 1)]';
%!  I1 = blob (r, c, s);
%!  I2 = reshape (blob (y(1,:), y(2,:), y(3,:)), n);
%!endfunction

%!test
%! % A rigid motion (8 degrees about an oblique axis, 2 voxels) is found by
%! % the global stage, on a quarter of the size: info.affine moves the
%! % interior within 0.15 voxels of the true motion (0.08 measured), and the
%! % whole field, motion included, is within 0.05 voxels on average (0.015).
%! n = [40 44 36];
%! [I1, I2, A] = moved (n, [1 1 1], [1 0.6 0.4], 8, [1.5 -1 0.8]);
%! [u, v, w, info] = flow3d (I1, I2);
%! assert (info.affine(4, :), [0 0 0 1]);
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! core = r > 6 & r < n(1) - 5 & c > 6 & c < n(2) - 5 & s > 6 & s < n(3) - 5;
%! X = [r(core) c(core) s(core) ones(nnz (core), 1)]';
%! assert (max (sqrt (sum (((info.affine - A) * X).^2, 1))) < 0.15);
%! T = A * X - [X(1:3,:); zeros(1, nnz (core))];
%! e = sqrt ((u(core)' - T(1,:)).^2 + (v(core)' - T(2,:)).^2 + (w(core)' - T(3,:)).^2);
%! assert (mean (e) < 0.05);
%! % Without the stage no global motion is given.
%! [~, ~, ~, info] = flow3d (I1, I2, "affine", false);
%! assert (info.affine, eye (4));

%!test
%! % With slices twice as thick as the rows and columns the motion is rigid in
%! % millimetres: its linear part, scaled to millimetres, is a rotation, and
%! % it moves the interior within 0.4 mm of the true motion (0.23 measured).
%! n = [40 44 20];
%! h = [1 1 2];
%! [I1, I2, A] = moved (n, h, [0.3 0.5 1], 6, [1 -1.5 1]);
%! [~, ~, ~, info] = flow3d (I1, I2, "spacing", h);
%! H = diag (h);
%! R = H * info.affine(1:3, 1:3) / H;
%! assert (R' * R, eye (3), 1e-9);
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! core = r > 6 & r < n(1) - 5 & c > 6 & c < n(2) - 5 & s > 3 & s < n(3) - 2;
%! X = [r(core) c(core) s(core) ones(nnz (core), 1)]';
%! assert (max (sqrt (sum ((H * (info.affine(1:3, :) - A(1:3, :)) * X).^2, 1))) < 0.4);

%!test
%! % Slices 3 times as thick as the rows and columns, each the mean of the
%! % three thin ones it covers, in both scans, seen through a smooth field.
%! % Told the voxel size, flow3d finds the field (true at the middle thin
%! % slice) within a mean of 0.06 voxels of the rows and at most 0.22
%! % (0.055 and 0.200 measured), closer than when it takes the voxels for
%! % cubes (0.068 and 0.289). This texture is smooth along the slices (no
%! % wavelength under 18 thin slices), so the smoothing along the thick ones
%! % costs here: without it the field was 0.038 and 0.120 off (0.046 and
%! % 0.172 with 0.6 slices of it). On the anatomy of a head
%! % (test_flow3d_thick, bench/peers) it gains.
%! n = [40 44 60];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! tex = @(r, c, s) smoothtexture (r, c, s) + 0.5 * cos (0.8 * c + 0.25 * s) ...
%!                  + 0.5 * sin (0.9 * r + 0.4 * c) .* cos (0.35 * s - 0.3 * r);
%! [D, x] = smoothfield (r, c, s, 1.5);
%! thick = @(V) squeeze (mean (reshape (V, n(1), n(2), 3, n(3) / 3), 3));
%! I1 = thick (1 + 0.3 * tex (r, c, s));
%! I2 = thick (1 + 0.3 * tex (x{:}));
%! T = D (r(:,:,2:3:end), c(:,:,2:3:end), s(:,:,2:3:end));
%! e = @(u, v, w) reshape (sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 ...
%!                               + (3 * w - T(:,:,:,3)).^2)(6:end-5, 6:end-5, 3:end-2), [], 1);
%! [u, v, w] = flow3d (I1, I2, "spacing", [1 1 3]);
%! told = e (u, v, w);
%! [u, v, w] = flow3d (I1, I2);
%! cubes = e (u, v, w);
%! assert (mean (told) < 0.06);
%! assert (max (told) < 0.22);
%! assert (mean (told) < mean (cubes));

%!test
%! % A volume of one slice turned by 10 degrees and shifted: the rigid stage
%! % turns it within the slice (0.006 voxels measured; 0.7 without it).
%! n = [80 90];
%! [r, c] = ndgrid (1:n(1), 1:n(2));
%! ctr = (n' + 1) / 2;
%! f = @(r, c) exp (-((r - ctr(1)).^2 / 400 + (c - ctr(2)).^2 / 500)) .* (1 + 0.3 * sin (r / 3) .* cos (c / 4));
%! t = 10 * pi / 180;
%! R = [cos(t) -sin(t); sin(t) cos(t)];
%! A = [R, ctr + [3; -2] - R * ctr; 0 0 1];
%! y = A \ [r(:) c(:) ones(numel (r), 1)]';
%! [u, v, w, info] = flow3d (f (r, c), reshape (f (y(1,:), y(2,:)), n));
%! assert (info.affine(3, :), [0 0 1 0]);
%! assert (w, zeros (n, "single"));
%! T = A * [r(:) c(:) ones(numel (r), 1)]' - [r(:) c(:) zeros(numel (r), 1)]';
%! core = r(:)' > 10 & r(:)' < 70 & c(:)' > 10 & c(:)' < 80;
%! assert (mean (sqrt ((u(:)' - T(1,:)).^2 + (v(:)' - T(2,:)).^2)(core)) < 0.05);

%!test
%! % A lesion only the moving scan has, a bright ball of radius 5 voxels: the
%! % field is pulled towards matching it (a mean error of 0.063 voxels within
%! % 11 voxels of its centre, 0.019 on the pair without it). With a mask that
%! % leaves it out (everything farther than 7.5 voxels from its centre), the
%! % error there is 0.020 and over the interior 0.020 (0.0195 on the pair
%! % without the lesion and mask).
%! n = [48 52 40];
%! [I1, I2, T, interior] = scans (false, n);
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! e = @(u, v, w) sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 + (w - T(:,:,:,3)).^2);
%! dist = sqrt ((r - 24).^2 + (c - 26).^2 + (s - 20).^2);
%! L = I2 + 1.5 * exp (-(dist / 5).^4);
%! near = dist <= 11.25;
%! [u, v, w] = flow3d (I1, I2);
%! free = interior (u, v, w);
%! [u, v, w] = flow3d (I1, L);
%! pulled = e (u, v, w);
%! [u, v, w] = flow3d (I1, L, "mask", dist > 7.5);
%! masked = e (u, v, w);
%! inside = interior (u, v, w);
%! assert (mean (masked(near)) <= 0.4 * mean (pulled(near)));
%! assert (mean (inside(:)) <= 1.05 * mean (free(:)));
%! % 0/1 numbers mean what a logical mask does.
%! [u2, v2, w2] = flow3d (I1, L, "mask", double (dist > 7.5));
%! assert (isequal ({u2, v2, w2}, {u, v, w}));

%!test
%! % The trial of 'auto' and the levels it goes on with give the same bits
%! % for any thread count, on one contrast and two (48x44x36: the finest
%! % level runs on several threads).
%! [I1, I2] = scans (true, [48 44 36]);
%! [~, t] = scans (false, [48 44 36]);
%! taken = {};
%! for J = {I2, 2 - 0.3 * (t - 1) / 0.3}
%!   [u, v, w, info] = flow3d (I1, J{1}, "threads", 1);
%!   [u2, v2, w2, info2] = flow3d (I1, J{1}, "threads", 3);
%!   assert (isequal ({u2, v2, w2, info2.trial, info2.intensity}, {u, v, w, info.trial, info.intensity}));
%!   taken{end+1} = info.intensity;
%! end
%! assert (taken, {"local", "structure"});

%!test
%! % A second contrast (minus the cube of the first) that the global motion of
%! % "same" takes for a shift of 12 and 16 voxels, which its own residual
%! % keeps: the trial leaves that motion out (it aligns the probe level worse
%! % than none), takes "structure" and finds the shift of 0.6 and 0.4 voxels
%! % (medians within 0.1; -0.058 measured across the slices),
%! % with no warning.
%! [r, c, s] = ndgrid (1:48, 1:44, 1:36);
%! A = sin (r / 3) .* cos (c / 4) + sin (s / 5 + r / 7);
%! B = -(sin ((r - 0.6) / 3) .* cos ((c + 0.4) / 4) + sin (s / 5 + (r - 0.6) / 7)) .^ 3;
%! warning ("error", "flow3d:fit", "local");
%! [u, v, w, info] = flow3d (A, B);
%! assert (info.intensity, "structure");
%! assert ([median(u(:)), median(v(:)), median(w(:))], [0.6 -0.4 0], 0.1);
%! warning ("off", "flow3d:fit", "local");
%! warning ("off", "flow3d:diverged", "local");
%! [~, ~, ~, info] = flow3d (A, B, "intensity", "same");
%! assert (abs (info.affine(2:3, 4)') > 10);

%!test
%! % Two contrasts of a brain alone: ch2bet (mricron-data: ch2 with scalp and
%! % skull removed, 0 outside the brain) at 3 mm, and a second contrast of it
%! % (a function that no increasing linear one approximates, 0 kept at 0)
%! % seen through a smooth field of up to 1.6 voxels, with 3% noise. Three
%! % quarters of the volume is the background, flat in I1 and noise in I2:
%! % there the noise reads as flat, and the field is found within a mean of
%! % 0.15 voxels over the brain (0.132 measured; 0.189 with the noise read as
%! % structure, no motion 0.84), the same to the bit on any number of
%! % threads. Skipped without mricron-data.
%! file = "/usr/share/mricron/templates/ch2bet.nii.gz";
%! if (! exist (file, "file"))
%!   printf ("skipped: no %s (apt-get install mricron-data)\n", file);
%! else
%!   V = double (niiread (file));
%!   V = convn (V / max (V(:)), ones (3, 3, 3) / 27, "same");
%!   I1 = V(2:3:end-1, 2:3:end-1, 2:3:end-1);
%!   n = size (I1);
%!   [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!   D = @(r, c, s) cat (4, 1.2 * sin (2 * pi * c / 80 + 0.4) .* cos (2 * pi * s / 70), ...
%!                          -1.1 * cos (2 * pi * r / 90) .* sin (2 * pi * s / 60 + 1), ...
%!                          0.9 * sin (2 * pi * r / 75 + 2) .* cos (2 * pi * c / 85));
%!   x = {r, c, s};
%!   for k = 1:60
%!     d = D (x{:});
%!     x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%!   end
%!   T = D (r, c, s);
%!   randn ("state", 5);
%!   I2 = sin (pi * interpn (I1, x{:}, "linear", 0) / 0.7) + 0.03 * randn (n);
%!   [u, v, w, info] = flow3d (I1, I2, "intensity", "structure", "threads", 1);
%!   err = sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 + (w - T(:,:,:,3)).^2)(I1 > 0.1);
%!   assert (mean (err) < 0.15);
%!   assert (info.diverged, 0);
%!   [u3, v3, w3] = flow3d (I1, I2, "intensity", "structure", "threads", 3);
%!   assert (isequal ({u3, v3, w3}, {u, v, w}));
%! end
