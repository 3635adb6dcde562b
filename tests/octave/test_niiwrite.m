% niiwrite, flowwrite and flowread: what they write reads back through niiread,
% the geometry and the field's millimetres, the errors, and no partial files.

%!shared folder, A
%! folder = tempname ();
%! mkdir (folder);
%! t = pi / 5;
%! R = [1 0 0; 0 cos(t) -sin(t); 0 sin(t) cos(t)];
%! A = [R * diag([-1.2 2 3.5]), [40; -30.25; 12]; 0 0 0 1];   % rotated, x flipped, offset

%!function names = listing (folder)
%!  d = dir (folder);
%!  names = setdiff ({d.name}, {".", ".."});
%!endfunction

%!function raises (fn, cases)
%!  % Each row of CASES: the arguments of FN, and the identifier it must raise.
%!  for k = 1:rows (cases)
%!    try
%!      fn (cases{k, 1}{:});
%!      error ("case %d went through", k);
%!    catch err
%!      assert (err.identifier, cases{k, 2}, sprintf ("case %d: %s", k, err.message));
%!    end
%!  end
%!endfunction

%!test
%! % Every class comes back exactly in its class (logical as uint8), plain and
%! % gzipped, with the affine in sform and qform: NIfTI-1 by default (the
%! % affine in float32), NIfTI-2 when asked (in double).
%! values = {uint8([0 255]), int8([-128 127]), uint16([0 65535]), int16([-32768 32767]), ...
%!           uint32([0 2^32-1]), int32([-2^31 2^31-1]), uint64(2)^60 + [1 3], ...
%!           int64(-2)^53 - [1 3], single([-1.5 pi]), [-1e300 pi], [true false]};
%! versions = {{}, 1, 1e-5; {"version", 2}, 2, 1e-12};
%! for k = 1:numel (values)
%!   V = repmat (reshape (values{k}, 1, 1, 2), [3 4 1]);
%!   V(2, 3, 1) = values{k}(2);
%!   for r = 1:rows (versions)
%!     [option, version, tol] = versions{r, :};
%!     for ext = {".nii", ".nii.gz"}
%!       file = fullfile (folder, ["a" ext{1}]);
%!       niiwrite (file, V, struct ("affine", A), option{:});
%!       [W, hdr] = niiread (file);
%!       expected = V;
%!       if (islogical (V)), expected = uint8 (V); end
%!       what = sprintf ("%s in %s, NIfTI-%d", class (V), ext{1}, version);
%!       assert (strcmp (class (W), class (expected)) && isequal (W, expected), what);
%!       assert (hdr.affine, A, tol);
%!       assert (isequal ({hdr.sform_code, hdr.qform_code, hdr.endian, hdr.version}, {1, 1, "l", version}), what);
%!     end
%!   end
%! end
%! assert (listing (folder), {"a.nii", "a.nii.gz"});

%!test
%! % The version: NIfTI-1 unless an extent is above 32767 (asking for 1
%! % writes the same bytes as not asking), NIfTI-2 then or when asked, with
%! % or without HDR; a NIfTI-2 file of 40000x2x2 round-trips.
%! file = fullfile (folder, "v.nii");
%! bytes = @() fileread (file);
%! V = int16 (magic (4));
%! niiwrite (file, V, struct ("affine", A));
%! default = bytes ();
%! niiwrite (file, V, struct ("affine", A), "version", 1);
%! assert (isequal (bytes (), default));
%! assert (numel (default), 352 + 32);
%! niiwrite (file, V, "version", 2);
%! [W, hdr] = niiread (file);
%! assert ({W, hdr.version, hdr.affine, hdr.vox_offset}, {V, 2, eye(4), 544});
%! assert (numel (bytes ()), 544 + 32);
%! V = reshape (uint8 (mod (0:159999, 251)), [40000 2 2]);
%! for ext = {".nii", ".nii.gz"}
%!   big = fullfile (folder, ["big" ext{1}]);
%!   niiwrite (big, V, struct ("affine", A, "descrip", "long"));
%!   [W, hdr] = niiread (big);
%!   assert (isequal (W, V));
%!   assert ({hdr.version, hdr.dim, hdr.descrip}, {2, [40000 2 2], "long"});
%!   assert (hdr.affine, A, 1e-12);
%!   delete (big);
%! end
%! delete (file);

%!test
%! % Extents from 1-D to 7-D; the voxel sizes of axes past the third come
%! % from hdr.pixdim (a 4-D series keeps its frame time); descrip is kept.
%! file = fullfile (folder, "b.nii");
%! for s = {[5 1], [1 6], [3 4], [3 4 5 6], [2 1 3 1 2 1 2]}
%!   V = reshape (int16 (1:prod (s{1})), s{1});
%!   niiwrite (file, V);
%!   [W, hdr] = niiread (file);
%!   assert (W, V);
%!   assert (hdr.affine, eye (4));
%! end
%! niiwrite (file, ones (2, 3, 4, 5), struct ("affine", A, "pixdim", [1 1 1 2.5], ...
%!                                          "descrip", "four frames"));
%! [~, hdr] = niiread (file);
%! assert (hdr.pixdim, [1.2 2 3.5 2.5], 1e-6);
%! assert (hdr.descrip, "four frames");
%! % A header niiread returned serves as it is, its codes kept.
%! [V, hdr] = niiread (nibabeldata ("anatomical.nii"));
%! niiwrite (file, V, hdr);
%! [W, h2] = niiread (file);
%! assert (W, V);
%! assert ({h2.affine, h2.sform_code, h2.qform_code}, {hdr.affine, hdr.sform_code, hdr.qform_code});

%!test
%! % A sheared affine goes in the sform alone (a qform cannot hold it).
%! S = A;  S(1, 2) = S(1, 2) + 0.7;
%! file = fullfile (folder, "c.nii");
%! niiwrite (file, zeros (2, 2, 2), struct ("affine", S));
%! [~, hdr] = niiread (file);
%! assert ({hdr.sform_code, hdr.qform_code}, {1, 0});
%! assert (hdr.affine, S, 1e-5);

%!test
%! % Bad arguments: each its identifier, and no file left behind.
%! before = listing (folder);
%! f = fullfile (folder, "d.nii");
%! V = ones (2, 2, 2);
%! cases = {
%!   {3, V},                                             "niiwrite:file";
%!   {fullfile(folder, "d.img"), V},                     "niiwrite:file";
%!   {fullfile(folder, "d.nii.bz2"), V},                 "niiwrite:file";
%!   {fullfile(folder, "none", "d.nii"), V},             "niiwrite:file";
%!   {f, {1}},                                           "niiwrite:class";
%!   {f, "text"},                                        "niiwrite:class";
%!   {f, V * 1i},                                        "niiwrite:class";
%!   {f, []},                                            "niiwrite:size";
%!   {f, ones(1, 1, 1, 1, 1, 1, 1, 2)},                  "niiwrite:size";
%!   {f, ones(1, 40000, "uint8"), "version", 1},         "niiwrite:size";
%!   {f, ones(1, 40000, "uint8"), struct("affine", A), "version", 1}, "niiwrite:size";
%!   {f, V, eye(4)},                                     "niiwrite:header";
%!   {f, V, struct("affine", eye(3))},                   "niiwrite:header";
%!   {f, V, struct("affine", [eye(3), [0; 0; 0]; 1 0 0 1])}, "niiwrite:header";
%!   {f, V, struct("affine", diag([1 0 1 1]))},          "niiwrite:header";
%!   {f, V, struct("affine", NaN(4))},                   "niiwrite:header";
%!   {f, V, struct("affine", A, "descrip", 3)},          "niiwrite:header";
%!   {f, V, struct("affine", A), "version", 3},          "niiwrite:option";
%!   {f, V, struct("affine", A), "version", 0},          "niiwrite:option";
%!   {f, V, struct("affine", A), "version", "2"},        "niiwrite:option";
%!   {f, V, struct("affine", A), "version", [1 2]},      "niiwrite:option";
%!   {f, V, struct("affine", A), "version"},             "niiwrite:option";
%!   {f, V, struct("affine", A), "endian", "b"},         "niiwrite:option";
%!   {f, V, "version", 2, "version"},                    "niiwrite:option";
%!   {f, V, "versoin", 2},                               "niiwrite:option"};
%! raises (@niiwrite, cases);
%! assert (listing (folder), before);
%! % The messages say what is wrong, the extents without a trailing x.
%! fail ("niiwrite (f, ones (1, 40000, 'uint8'), 'version', 1)", ...
%!       "niiwrite: NIfTI-1 holds no extent above 32767 \\(V is 1x40000\\)");
%! fail ("niiwrite (f, ones (1, 1, 1, 1, 1, 1, 1, 2))", "\\(it is 1x1x1x1x1x1x1x2\\)");
%! fail ("niiwrite (f, V, 'version', 3)", "niiwrite: 'version' must be 1, 2 or \\[\\]");
%! fail ("niiwrite (f, V, 'versoin', 2)", "niiwrite: .*(?i)versoin");

%!test
%! % The write goes to a temporary name in the folder, renamed into place:
%! % a target that cannot be replaced (here a folder) fails as niiwrite:write
%! % and leaves nothing; a file that exists is replaced whole.
%! target = fullfile (folder, "e.nii.gz");
%! mkdir (target);
%! before = listing (folder);
%! fail ("niiwrite (target, ones (3, 3, 3))", "niiwrite: cannot write");
%! try, niiwrite (target, ones (3, 3, 3)); catch err, assert (err.identifier, "niiwrite:write"); end
%! fail ("flowwrite (target, ones (3, 3, 3), ones (3, 3, 3), ones (3, 3, 3), struct ('affine', A))", ...
%!       "flowwrite: cannot write");
%! assert (listing (folder), before);
%! rmdir (target);
%! niiwrite (target, rand (20, 20, 20));
%! niiwrite (target, int8 ([1 2; 3 4]));
%! assert (niiread (target), int8 ([1 2; 3 4]));
%! assert (listing (folder), union (before, {"e.nii.gz"}));

%!test
%! % An interrupt (SIGINT, as Ctrl-C sends it) while the data are written,
%! % plain or gzipped, leaves no temporary file, and no target.
%! work = tempname ();
%! mkdir (work);
%! unwind_protect
%!   for ext = {".nii", ".nii.gz"}
%!     script = fullfile (work, "writebig.m");
%!     target = fullfile (work, ["big" ext{1}]);
%!     fid = fopen (script, "w");
%!     fprintf (fid, "addpath ('%s');\nniiwrite ('%s', ones (400, 400, 200, 'single'));\n", ...
%!              fileparts (which ("niiwrite")), target);
%!     fclose (fid);
%!     octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%!     [~, pid] = system (sprintf ("%s -q %s >/dev/null 2>&1 & echo $!", shellarg (octave), ...
%!                                 shellarg (script)));
%!     pid = strtrim (pid);
%!     started = false;
%!     for k = 1:1200                                  % up to a minute
%!       names = listing (work);
%!       if (any (strncmp (names, ".big", 4))), started = true; break; end
%!       pause (0.05);
%!     end
%!     assert (started, "no temporary file appeared");
%!     system (["kill -INT " pid]);
%!     for k = 1:1200
%!       if (system (["kill -0 " pid " 2>/dev/null"]) != 0), break; end
%!       pause (0.05);
%!     end
%!     left = listing (work);
%!     assert (isequal (left, {"writebig.m"}), "after an interrupt (%s): %s", ext{1}, strjoin (left, ", "));
%!   end
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (work, "s");
%! end_unwind_protect

%!test
%! % flowwrite: a 5-D float32 vector image, intent 1007, on the fixed grid,
%! % whose vectors are the displacement in LPS millimetres; flowread turns
%! % them back into voxels.
%! n = [5 6 4];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! u = 0.5 * sin (r + c);  v = cos (s) - 0.25;  w = 0.1 * r .* s;
%! for ext = {".nii", ".nii.gz"}
%!   file = fullfile (folder, ["f" ext{1}]);
%!   flowwrite (file, u, v, w, struct ("affine", A));
%!   [D, hdr] = niiread (file);
%!   assert ({class(D), size(D), hdr.intent_code, hdr.datatype}, {"single", [n 1 3], 1007, 16});
%!   assert (hdr.affine, A, 1e-5);
%!   mm = diag ([-1 -1 1]) * A(1:3, 1:3) * [u(:)'; v(:)'; w(:)'];
%!   assert (reshape (D, [], 3)', single (mm), 1e-5);
%!   [u2, v2, w2, h2] = flowread (file);
%!   assert ({class(u2), size(u2), h2.dim, h2.pixdim}, {"single", n, n, single([1.2 2 3.5])});
%!   assert (h2.affine, hdr.affine);
%!   assert ({u2, v2, w2}, {single(u), single(v), single(w)}, 1e-5);
%! end
%! % A field of one slice (2-D) keeps its shape; w is 0.
%! z = zeros (4, 3);
%! flowwrite (file, z + 1, z - 2, z, struct ("affine", A));
%! [u2, v2, w2] = flowread (file);
%! assert ({u2, v2, w2}, {single(z + 1), single(z - 2), single(z)}, 1e-5);

%!test
%! % flowwrite's and flowread's errors.
%! F = ones (3, 3, 3);
%! f = fullfile (folder, "g.nii");
%! H = struct ("affine", A);
%! S = A;  S(1, 2) = S(1, 2) + 0.7;
%! cases = {
%!   {"g.txt", F, F, F, H},                   "flowwrite:file";
%!   {f, F, F, F, struct("affine", S)},       "flowwrite:header";
%!   {f, F, F, F, 2},                         "flowwrite:header";
%!   {f, F, F, F(:, :, 1:2), H},              "flowwrite:size";
%!   {f, ones(2, 2, 2, 2), F, F, H},          "flowwrite:size";
%!   {f, F, F, true(3, 3, 3), H},             "flowwrite:class";
%!   {f, F, F * 1i, F, H},                    "flowwrite:complex";
%!   {f, F, F, [], H},                        "flowwrite:empty";
%!   {f, F, setfield(F, {2}, NaN), F, H},     "flowwrite:finite";
%!   {f, F, setfield(F, {2}, 1e39), F, H},    "flowwrite:finite"};  % Inf in single
%! raises (@flowwrite, cases);
%! assert (! exist (f, "file"));
%! niiwrite (f, ones (3, 3, 3, 3));
%! fail ("flowread (f)", "flowread: .* is not a displacement field");
%! niiwrite (f, ones (3, 3, 3, 1, 3));       % the shape, but no vector intent
%! fail ("flowread (f)", "flowread: .* is not a displacement field");
%! fail ("flowread (fullfile (folder, 'none.nii'))", "niiread: cannot open");

%!test
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
