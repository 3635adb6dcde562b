% flow3d against known displacements. Each moving volume is the textured
% volume seen through a known field, I2(x + D(x)) = I1(x), made analytically,
% so the truth is exact; errors are taken over the interior, away from the
% border where points move out of the volume.

%!function e = worst (u, d, m)
%!  % Largest error of one component over the interior, m voxels off each face.
%!  n = size (u);  n(end+1:3) = 1;  m = min (m, floor ((n - 1) / 2));
%!  core = u(m(1)+1:n(1)-m(1), m(2)+1:n(2)-m(2), m(3)+1:n(3)-m(3));
%!  e = max (abs (core(:) - d));
%!endfunction

%!test
%! % A constant sub-voxel shift, different on every axis, within 0.02 voxels.
%! d = [0.3, -0.45, 0.2];
%! [I1, I2] = shiftedpair ([36 40 32], d);
%! [u, v, w] = flow3d (I1, I2);
%! assert ([worst(u, d(1), 6), worst(v, d(2), 6), worst(w, d(3), 6)] < 0.02);

%!test
%! % 3 voxels on every axis: beyond a single linearisation, found through the
%! % pyramid.
%! d = [3, -3, 3];
%! [I1, I2] = shiftedpair ([48 44 40], d);
%! [u, v, w] = flow3d (I1, I2);
%! assert ([worst(u, d(1), 8), worst(v, d(2), 8), worst(w, d(3), 8)] < 0.1);

%!test
%! % A smooth non-uniform field, each component varying along the other two
%! % axes, on a volume of a different extent on every axis: mean end-point
%! % error below 0.08 voxels over the interior (0.05 measured; with the first
%! % two components or axes swapped it is above 0.7).
%! n = [44 36 28];
%! D = @(r, c, s) cat (4, 1.2 * sin (2 * pi * c / 90 + 0.4) .* cos (2 * pi * s / 75), ...
%!                        -0.9 * cos (2 * pi * r / 100) .* sin (2 * pi * s / 70 + 1), ...
%!                        0.7 * sin (2 * pi * r / 80 + 2) .* cos (2 * pi * c / 65));
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! % Invert x -> x + D(x) at every grid point y: x = y - D(x), iterated.
%! x = {r, c, s};
%! for k = 1:60
%!   d = D (x{:});
%!   x = {r - d(:,:,:,1), c - d(:,:,:,2), s - d(:,:,:,3)};
%! end
%! I1 = smoothtexture (r, c, s);
%! I2 = smoothtexture (x{:});
%! T = D (r, c, s);
%! [u, v, w] = flow3d (I1, I2);
%! epe = sqrt ((u - T(:,:,:,1)).^2 + (v - T(:,:,:,2)).^2 + (w - T(:,:,:,3)).^2);
%! epe = epe(7:end-6, 7:end-6, 5:end-4);
%! assert (mean (epe(:)) < 0.08);
%! assert (max (epe(:)) < 0.4);

%!test
%! % Single volumes are scaled in each warp of the finest level from the
%! % inputs, volumes of other classes once and held: the same fields to the
%! % bit, for one contrast, for two ('structure', each volume scaled on its
%! % own) and for a 2-D pair.
%! [I1, I2] = shiftedpair ([36 40 32], [0.7, -0.4, 0.3]);
%! I1 = round (1000 * I1);
%! I2 = round (1000 * I2);
%! [J1, J2] = shiftedpair ([40 48 1], [0.4, -0.3, 0]);
%! cases = {{I1, I2, {}}, {I1, 3000 - 2 * I2, {"intensity", "structure"}}, ...
%!          {round(1000 * J1), round(1000 * J2), {}}};
%! for k = 1:numel (cases)
%!   [A, B, o] = cases{k}{:};
%!   [u, v, w] = flow3d (single (A), single (B), o{:});
%!   for cls = {"double", "int16"}
%!     [u2, v2, w2] = flow3d (cast (A, cls{1}), cast (B, cls{1}), o{:});
%!     assert (isequal (u2, u) && isequal (v2, v) && isequal (w2, w), ...
%!             "case %d, %s", k, cls{1});
%!   end
%! end

%!test
%! % A thin volume of 3 slices: the slice axis is kept whole in the pyramid.
%! d = [0.4, -0.3, 0];
%! [I1, I2] = shiftedpair ([40 48 3], d);
%! [u, v, w, info] = flow3d (I1, I2);
%! assert (all (cellfun (@(m) m(3), {info.levels.size}) == 3));
%! assert ([worst(u, d(1), 6), worst(v, d(2), 6)] < 0.03);
%! assert (max (abs (w(:))) < 0.05);

%!test
%! % A 2-D pair is one slice: w is exactly zero, u and v are found.
%! d = [0.4, -0.3, 0];
%! [I1, I2] = shiftedpair ([40 48 1], d);
%! assert (ismatrix (I1));
%! [u, v, w] = flow3d (I1, I2);
%! assert (size (u), [40 48]);
%! assert (w, zeros (40, 48, "single"));
%! assert ([worst(u, d(1), 6), worst(v, d(2), 6)] < 0.03);

%!test
%! % The help's recipe warps I2 onto I1 with voxsample (X the columns, Y the
%! % rows), and the field does that job.
%! [I1, I2] = shiftedpair ([30 34 26], [0.8, -0.6, 0.5]);
%! [u, v, w] = flow3d (I1, I2);
%! [r, c, s] = ndgrid (single (1:30), single (1:34), single (1:26));
%! I2w = voxsample (single (I2), c + v, r + u, s + w);
%! inner = @(V) V(5:end-4, 5:end-4, 5:end-4);
%! before = max (abs (inner (I2 - I1))(:));
%! after = max (abs (inner (I2w - I1))(:));
%! assert (after < before / 10);

%!test
%! % Every path of the options still finds a sub-voxel shift (the defaults
%! % do best: these are looser).
%! d = [0.3, -0.25, 0.2];
%! [I1, I2] = shiftedpair ([28 30 24], d);
%! for opts = {{"robust", false}, {"rho", 0}, {"sigma", 1}, {"levels", 1, "warps", 4}, ...
%!             {"scale", 0.7, "sweeps", Inf}, {"omega", 1, "alpha", 0.05}}
%!   [u, v, w] = flow3d (I1, I2, opts{1}{:});
%!   e = [worst(u, d(1), 5), worst(v, d(2), 5), worst(w, d(3), 5)];
%!   assert (e < 0.15, sprintf ("%s ", opts{1}{1}));
%! end

%!test
%! % Scaling and offsetting the intensities changes nothing beyond rounding.
%! [I1, I2] = shiftedpair ([24 26 20], [0.5, 0.2, -0.3]);
%! [u, v, w] = flow3d (I1, I2);
%! [u2, v2, w2] = flow3d (2000 * I1 - 300, 2000 * I2 - 300);
%! assert ({u2, v2, w2}, {u, v, w}, 1e-4);

%!test
%! % Degenerate shapes: an axis of extent 1 or 2 anywhere, 2-D and tiny
%! % arrays. Each call keeps the modules' contract (any error of theirs would
%! % surface here) and gives finite fields of the input's size.
%! % (Some of these random pairs run away: that warning is beside the point.)
%! warning ("off", "flow3d:diverged", "local");
%! rand ("seed", 7);
%! for n = {[1 1], [1 9], [9 1], [2 3], [5 1 4], [1 6 5], [6 5 1 1], [2 2 2], [3 17 2], [16 2 9]}
%!   A = rand (n{1});  B = rand (n{1});
%!   [u, v, w] = flow3d (A, B);
%!   assert ({size(u), size(v), size(w)}, repmat ({size(A)}, 1, 3));
%!   assert (all (isfinite ([u(:); v(:); w(:)])));
%!   [u, v, w] = flow3d (A, A);
%!   assert (! any ([u(:); v(:); w(:)]));
%! end

%!test
%! % The level work is shared among threads by blocks of slices fixed by the
%! % volume alone: any thread count gives the same bits, with the global
%! % motion, the intensity matching (a gain between the scans) and voxels
%! % that are not cubic. 70x60x34 splits into uneven blocks.
%! [I1, I2] = shiftedpair ([70 60 34], [0.7, -0.4, 0.3]);
%! [r, c] = ndgrid (1:70, 1:60);
%! I2 = I2 .* (1 + 0.2 * sin (r / 25 + c / 30));
%! for opts = {{}, {"intensity", "local", "spacing", [1 1 2]}}
%!   [u, v, w, info] = flow3d (I1, I2, "threads", 1, opts{1}{:});
%!   for t = {2, 7, 0}
%!     [u2, v2, w2, info2] = flow3d (I1, I2, "threads", t{1}, opts{1}{:});
%!     assert (isequal ({u2, v2, w2, info2.affine, isnan(info2.align)}, ...
%!                      {u, v, w, info.affine, isnan(info.align)}));
%!     assert (isequal (info2.align(! isnan (info2.align)), info.align(! isnan (info.align))));
%!   end
%! end

%!test
%! % Pairs that determine no global motion (a volume without structure, a
%! % mask of one voxel, a thin or constant volume): the global motion stage
%! % keeps no motion and lets no solver warning out.
%! [I1, I2] = shiftedpair ([20 22 18], [0.4, -0.3, 0.2]);
%! one = false (size (I1));  one(10, 11, 9) = true;
%! [K1, K2] = shiftedpair ([24 26 2], [0.4, -0.3, 0]);
%! cases = {{zeros(4, 4, 4, "single"), zeros(4, 4, 4, "single")}, ...
%!          {ones(20, 22, 18), ones(20, 22, 18)}, {I1, I2, "mask", one}, ...
%!          {I1, ones(size (I1))}, {K1, K2}, {K1(:, :, 1), 5 + 0 * K2(:, :, 1)}};
%! warning ("off", "flow3d:diverged", "local");
%! warning ("off", "flow3d:fit", "local");
%! for k = 1:numel (cases)
%!   lastwarn ("");
%!   text = evalc ("[~, ~, ~, info] = flow3d (cases{k}{:});");
%!   assert (isempty (strfind (text, "singular")), "case %d: %s", k, text);
%!   assert (isempty (regexp (lastwarn (), "singular", "once")), "case %d", k);
%!   if (k != 5)
%!     assert (isequal (info.affine, eye (4)), "case %d", k);
%!   end
%! end

%!test
%! % The mask of a 2-D pair may be sparse: the field is that of the full
%! % mask, to the bit; a complex one is refused by name.
%! [I1, I2] = shiftedpair ([40 48 1], [0.4, -0.3, 0]);
%! [r, c] = ndgrid (1:40, 1:48);
%! M = r > 5 & c > 8;
%! [u, v, w] = flow3d (I1, I2, "mask", M);
%! for S = {sparse(M), sparse(double (M))}
%!   [u2, v2, w2] = flow3d (I1, I2, "mask", S{1});
%!   assert (isequal ({u2, v2, w2}, {u, v, w}));
%! end
%! for bad = {complex(double (M), 0), sparse(complex (double (M), 1))}
%!   try
%!     flow3d (I1, I2, "mask", bad{1});
%!     error ("took a complex mask");
%!   catch err
%!     assert (err.identifier, "flow3d:complex");
%!     assert (! isempty (strfind (err.message, "'mask'")));
%!   end
%! end

%!test
%! % The fit check by the measure of alignment (info.align: the field, no
%! % motion, the global motion alone). A second contrast (e to the minus
%! % I1's pattern, under a gain of 30%) under a sub-voxel shift: 'local'
%! % paints the intensities and aligns worse than no motion (0.129 against
%! % 0.191), which warns and says what to try; 'same' diverges, and what it returns is never worse
%! % than no motion; 'structure' aligns the pair better than no motion, and
%! % a good pair of one contrast raises no warning.
%! [r, c, s] = ndgrid (1:40, 1:48, 1:32);
%! pattern = @(r, c, s) sin (r / 3) .* cos (c / 4) + sin (s / 5 + r / 7);
%! I1 = pattern (r, c, s);
%! I2 = exp (-pattern (r - 0.6, c + 0.4, s - 0.3)) .* (1 + 0.3 * sin (r / 5));
%! warning ("error", "flow3d:fit", "local");
%! fail ("flow3d (I1, I2, 'intensity', 'local')", ...
%!       "aligns the pair worse than no motion .* try 'intensity', 'structure'");
%! warning ("off", "flow3d:fit", "local");
%! [u, v, w, info] = flow3d (I1, I2, "intensity", "local");
%! assert (info.align(1) < info.align(2));
%! assert (isnan (info.align(3)));
%! warning ("off", "flow3d:diverged", "local");
%! warning ("error", "flow3d:fit", "local");
%! [u, v, w, info] = flow3d (I1, I2, "intensity", "same");
%! assert (info.diverged > 0);
%! assert (info.align(1) >= info.align(2));
%! [u, v, w, info] = flow3d (I1, I2, "intensity", "structure");
%! assert (info.align(1) > info.align(2));
%! [J1, J2] = shiftedpair ([40 48 32], [0.6, -0.4, 0.3]);
%! [u, v, w, info] = flow3d (J1, J2);
%! assert (info.align(1) > info.align(2));
