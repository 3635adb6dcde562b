% niiread: NIfTI-1 and NIfTI-2 files written here byte by byte, and nibabel's test data.

%!function writenii (file, V, code, order, slope, inter, version)
%!  % A single-file NIfTI-1 image (348-byte header, 4-byte extension flag,
%!  % data) or NIfTI-2 image (540-byte header, flag, data); voxel sizes 2:8,
%!  % the sform (code 1) of those sizes with the offset [10 20 30], and a
%!  % qform code of 2 (the sform is taken).
%!  if (nargin < 5), slope = 0; inter = 0; end
%!  if (nargin < 7), version = 1; end
%!  classes = {"uint8", "int16", "int32", "single", "double", "int8", ...
%!             "uint16", "uint32", "int64", "uint64"};
%!  bits = [8 16 32 32 64 8 16 32 64 64];
%!  k = find ([2 4 8 16 64 256 512 768 1024 1280] == code);
%!  if (isempty (k)), precision = "uint8"; bitpix = 64; else, precision = classes{k}; bitpix = bits(k); end
%!  dim = ones (1, 8);  dim(1) = ndims (V);  dim(2:ndims (V) + 1) = size (V);
%!  srow = [2 0 0 10; 0 3 0 20; 0 0 4 30];
%!  fid = fopen (file, "w", order);
%!  if (version == 1)
%!    fwrite (fid, 348, "int32");
%!    fwrite (fid, zeros (1, 36), "uint8");
%!    fwrite (fid, dim, "int16");
%!    fwrite (fid, zeros (1, 3), "float32");
%!    fwrite (fid, [0 code bitpix 0], "int16");
%!    fwrite (fid, [1 2 3 4 5 1 1 1], "float32");
%!    fwrite (fid, [352 slope inter], "float32");
%!    fwrite (fid, zeros (1, 132), "uint8");
%!    fwrite (fid, [2 1], "int16");                      % qform_code, sform_code
%!    fwrite (fid, zeros (1, 6), "float32");             % quatern, qoffset
%!    fwrite (fid, srow', "float32");
%!    fwrite (fid, zeros (1, 16), "uint8");
%!    fwrite (fid, [double("n+1") 0], "uint8");
%!  else
%!    fwrite (fid, 540, "int32");
%!    fwrite (fid, [double("n+2") 0 13 10 26 10], "uint8");
%!    fwrite (fid, [code bitpix], "int16");
%!    fwrite (fid, dim, "int64");
%!    fwrite (fid, zeros (1, 3), "double");              % intent_p1 to p3
%!    fwrite (fid, [1 2 3 4 5 1 1 1], "double");         % pixdim
%!    fwrite (fid, 544, "int64");                        % vox_offset
%!    fwrite (fid, [slope inter], "double");
%!    fwrite (fid, zeros (1, 152), "uint8");
%!    fwrite (fid, [2 1], "int32");                      % qform_code, sform_code
%!    fwrite (fid, zeros (1, 6), "double");              % quatern, qoffset
%!    fwrite (fid, srow', "double");
%!    fwrite (fid, zeros (1, 44), "uint8");              % to the header's end, 540
%!  end
%!  fwrite (fid, zeros (1, 4), "uint8");
%!  fwrite (fid, V, precision);
%!  fclose (fid);
%!endfunction

%!shared folder
%! folder = tempname ();
%! mkdir (folder);

%!test
%! % Every datatype in both byte orders and both versions comes back
%! % exactly, in its class; values beyond 2^53 show a read that went through
%! % double, the extents a header read in the wrong byte order or width.
%! cases = {uint8([0 255]), int16([-32768 32767]), int32([-2^31 2^31-1]), ...
%!          single([-1.5 pi]), [-1e300 pi], int8([-128 127]), uint16([0 65535]), ...
%!          uint32([0 2^32-1]), int64(2)^53 + [1 -3], uint64(2)^60 + [1 3]};
%! codes = [2 4 8 16 64 256 512 768 1024 1280];
%! for k = 1:numel (cases)
%!   V = repmat (reshape (cases{k}, 1, 1, 2), [3 2 1]);
%!   V(2, 1, 1) = 0;
%!   for order = "lb"
%!     for v = 1:2
%!       file = fullfile (folder, "a.nii");
%!       writenii (file, V, codes(k), order, 0, 0, v);
%!       [W, hdr] = niiread (file);
%!       what = sprintf ("datatype %d, order %s, NIfTI-%d", codes(k), order, v);
%!       assert (strcmp (class (W), class (V)) && isequal (W, V), what);
%!       assert (isequal ({hdr.endian, hdr.datatype, hdr.version, hdr.dim}, {order, codes(k), v, [3 2 2]}), what);
%!       assert (isequal ({hdr.qform_code, hdr.sform_code, hdr.affine}, ...
%!                        {2, 1, [2 0 0 10; 0 3 0 20; 0 0 4 30; 0 0 0 1]}), what);
%!     end
%!   end
%! end

%!test
%! % Extents: 4-D, 2-D, a trailing extent of 1, and the voxel sizes; in
%! % NIfTI-2 also extents above 32767, which NIfTI-1's 16 bits cannot hold.
%! for v = 1:2
%!   shapes = {[2 3 4 5], [4 3], [2 3 1], [1 1 7]};
%!   if (v == 2), shapes = [shapes, {[40000 2], [1 3 70000]}]; end
%!   for s = shapes
%!     V = int16 (reshape (mod (0:prod (s{1}) - 1, 30000), s{1}));
%!     file = fullfile (folder, "b.nii");
%!     writenii (file, V, 4, "l", 0, 0, v);
%!     [W, hdr] = niiread (file);
%!     assert (W, V);
%!     assert (hdr.pixdim, 2:ndims (V) + 1);
%!   end
%! end

%!test
%! % scl_slope and scl_inter give doubles, from the precision the header
%! % holds them in (single in NIfTI-1, double in NIfTI-2); a slope of 0, or 1
%! % with intercept 0, leaves the data as stored.
%! V = int16 ([-4 0; 7 100]);
%! file = fullfile (folder, "c.nii");
%! held = {@single, @double};
%! for v = 1:2
%!   for order = "lb"
%!     writenii (file, V, 4, order, 0.1, 10.3, v);
%!     W = niiread (file);
%!     assert (class (W), "double");
%!     assert (W, double (held{v} (0.1)) * double (V) + double (held{v} (10.3)));
%!     writenii (file, V, 4, order, 0, 10, v);
%!     assert (niiread (file), V);
%!     writenii (file, V, 4, order, 1, 0, v);
%!     assert (niiread (file), V);
%!     % A slope that is not finite scales nothing (as 0 does); a valid one
%!     % with an intercept that is not finite is an invalid header.
%!     for slope = [NaN Inf -Inf]
%!       writenii (file, V, 4, order, slope, 10, v);
%!       assert (niiread (file), V);
%!     end
%!     for inter = [NaN Inf -Inf]
%!       writenii (file, V, 4, order, 0.1, inter, v);
%!       fail ("niiread (file)", "niiread: .*c\\.nii has scl_slope 0\\.1 but scl_inter .*, which is not finite");
%!     end
%!   end
%! end

%!test
%! % .nii.gz: unpacked, read, and the same as the plain file.
%! V = single (reshape (1:60, 3, 4, 5)) / 7;
%! file = fullfile (folder, "d.nii");
%! writenii (file, V, 16, "b");
%! gzip (file);
%! assert (niiread ([file ".gz"]), V);
%! % A file of the unpacked name beside it is neither read nor replaced.
%! writenii (file, int8 (7), 256, "l");
%! assert (niiread ([file ".gz"]), V);
%! assert (niiread (file), int8 (7));
%! % Names reach the unpacking command as data: quotes, spaces and $(...)
%! % in a folder's name do nothing but name it.
%! odd = fullfile (folder, "it's \"odd\" $(touch PWNED) `touch PWNED`");
%! mkdir (odd);
%! here = pwd ();
%! unwind_protect
%!   cd (odd);
%!   niiwrite (fullfile (odd, "e.nii.gz"), V);
%!   assert (niiread (fullfile (odd, "e.nii.gz")), V);
%!   assert (! exist (fullfile (odd, "PWNED"), "file") && ! exist (fullfile (folder, "PWNED"), "file"));
%!   d = dir (odd);
%!   assert (sort ({d.name}), {".", "..", "e.nii.gz"});
%! unwind_protect_cleanup
%!   cd (here);
%! end_unwind_protect

%!function damaged (file, bytes, version, name, value)
%!  % A copy of BYTES with VALUE written (little-endian) into the field NAME
%!  % of a NIfTI-VERSION header, where and as the format lays it out; NAME
%!  % and VALUE may be cells of as many fields and values.
%!  places = {           % NIfTI-1            NIfTI-2
%!    "sizeof_hdr",        0, "int32",      0, "int32";
%!    "magic",           344, "uint8",      4, "uint8";
%!    "datatype",         70, "int16",     12, "int16";
%!    "bitpix",           72, "int16",     14, "int16";
%!    "dim",              40, "int16",     16, "int64";
%!    "vox_offset",      108, "single",   168, "int64";
%!    "qform_code",      252, "int16",    344, "int32";
%!    "sform_code",      254, "int16",    348, "int32";
%!    "srow",            280, "single",   400, "double";
%!    "pixdim",           76, "single",   104, "double";
%!    "quatern",         256, "single",   352, "double"};
%!  if (! iscell (name)), name = {name}; value = {value}; end
%!  for f = 1:numel (name)
%!    if (isempty (name{f})), continue; end
%!    [offset, precision] = places{strcmp (places(:, 1), name{f}), 2 * version + (0:1)};
%!    patch = typecast (cast (value{f}, precision), "uint8");
%!    bytes(offset + (1:numel (patch))) = patch;
%!  end
%!  fid = fopen (file, "w");  fwrite (fid, bytes, "uint8");  fclose (fid);
%!endfunction

%!function x = byversion (x, version)
%!  % A table entry: the same for both versions, or a pair {NIfTI-1, NIfTI-2}.
%!  if (iscell (x)), x = x{version}; end
%!endfunction

%!test
%! % Damaged copies of a good file of each version (4x4x4 int16: 352 + 128
%! % and 544 + 128 bytes): each fails with its identifier and says what is
%! % wrong, and none allocates what a lying header claims (30000^3 voxels
%! % would be 54 GB). A pair {NIfTI-1, NIfTI-2} gives each version its own
%! % length kept, value or message.
%! for v = 1:2
%!   good{v} = fullfile (folder, sprintf ("good%d.nii", v));
%!   writenii (good{v}, int16 (ones (4, 4, 4)), 4, "l", 0, 0, v);
%!   fid = fopen (good{v});  bytes{v} = fread (fid, Inf, "*uint8")';  fclose (fid);
%! end
%! file = fullfile (folder, "e.nii");
%! single1 = "is not a single-file NIfTI-1 image";
%! single2 = "is not a single-file NIfTI-2 image";
%! cases = {
%!   % what                  versions  bytes kept  field         value                   identifier          message
%!   "truncated header",     [1 2], 200,         "",           [],                     "niiread:format",    {single1, single2};
%!   "header a byte short",  [1 2], {347, 539},  "",           [],                     "niiread:format",    {single1, single2};
%!   "truncated data",       [1 2], {477, 669},  "",           [],                     "niiread:truncated", "holds 62 of its 64 voxels";
%!   "the other version's size", [1 2], Inf,         "sizeof_hdr", {540, 348},             "niiread:format",    {single2, single1};
%!   "sizeof_hdr 349",       [1 2], Inf,         "sizeof_hdr", 349,                    "niiread:format",    "is not a NIfTI-1 or NIfTI-2 file";
%!   "magic of .hdr/.img",   [1 2], Inf,         "magic",      {"ni1", "ni2"},         "niiread:format",    {single1, single2};
%!   "magic CR as LF",       2,     Inf,         "magic",      [double("n+2") 0 10],   "niiread:format",    single2;
%!   "negative extent",      [1 2], Inf,         "dim",        [3 -4],                 "niiread:format",    "has an invalid header";
%!   "8 dimensions",         [1 2], Inf,         "dim",        8,                      "niiread:format",    "has an invalid header";
%!   "0 dimensions",         [1 2], Inf,         "dim",        0,                      "niiread:format",    "has an invalid header";
%!   "datatype 32 (complex)", [1 2], Inf,        "datatype",   32,                     "niiread:datatype",  "has datatype 32";
%!   "bitpix 32 for int16",  [1 2], Inf,         "bitpix",     32,                     "niiread:datatype",  "has datatype 4 \\(32 bits\\)";
%!   "vox_offset in header", [1 2], Inf,         "vox_offset", {348, 540},             "niiread:format",    "has an invalid header";
%!   "vox_offset negative",  [1 2], Inf,         "vox_offset", -1000,                  "niiread:format",    "has an invalid header";
%!   "vox_offset 352.5",     1,     Inf,         "vox_offset", 352.5,                  "niiread:format",    "has an invalid header";
%!   "vox_offset NaN",       1,     Inf,         "vox_offset", NaN,                    "niiread:format",    "has an invalid header";
%!   "vox_offset past EOF",  [1 2], Inf,         "vox_offset", 1e6,                    "niiread:truncated", {"ends at byte 480, before its data offset 1000000", "ends at byte 672, before its data offset 1000000"};
%!   "vox_offset 2^40",      [1 2], Inf,         "vox_offset", 2^40,                   "niiread:truncated", {"ends at byte 480, before its data offset 1099511627776", "ends at byte 672, before its data offset 1099511627776"};
%!   "vox_offset Inf",       1,     Inf,         "vox_offset", Inf,                    "niiread:truncated", "ends at byte 480, before its data offset Inf";
%!   "vox_offset in data",   [1 2], Inf,         "vox_offset", {400, 592},             "niiread:truncated", "holds 40 of its 64 voxels";
%!   "30000^3 voxels",       [1 2], {400, 592},  "dim",        [3 30000 30000 30000],  "niiread:truncated", "holds 24 of its 27000000000000 voxels";
%!   "32767^7 voxels",       [1 2], Inf,         "dim",        [7 32767*ones(1, 7)],   "niiread:truncated", "holds 64 of its";
%!   "an extent of 2^33",    2,     Inf,         "dim",        [3 2^33 4 4],           "niiread:truncated", "holds 64 of its 137438953472 voxels";
%!   "0 beside 2^62 extents", 2,    Inf,         "dim",        [3 0 2^62 2^62],        "niiread:format",    "has extents \\(0 4611686018427387904 4611686018427387904\\) beyond what an array holds"};
%! for k = 1:rows (cases)
%!   [what, versions, kept, name, value, id, message] = cases{k, :};
%!   for v = versions
%!     b = bytes{v}(1:min (end, byversion (kept, v)));
%!     damaged (file, b, v, name, byversion (value, v));
%!     try
%!       niiread (file);
%!       error ("niiread read the NIfTI-%d file with %s", v, what);
%!     catch err
%!       label = sprintf ("NIfTI-%d, %s", v, what);
%!       assert (strcmp (err.identifier, id), "%s: %s", label, err.identifier);
%!       assert (! isempty (regexp (err.message, ["^niiread: .*e\\.nii " byversion(message, v)], "once")), ...
%!               "%s: %s", label, err.message);
%!     end
%!   end
%! end
%! % Not gzip behind .gz, and no file at all.
%! damaged ([file ".gz"], bytes{1}, 1, "", []);
%! fail ("niiread ([file '.gz'])", "niiread: cannot unpack");
%! fail ("niiread (fullfile (folder, 'none.nii'))", "niiread: cannot open");
%! fail ("niiread (3)", "niiread: FILE must be a file name");
%! % The good files still read.
%! for v = 1:2
%!   assert (niiread (good{v}), int16 (ones (4, 4, 4)));
%! end

%!test
%! % Geometry: the sform when its code is set, else the qform (quaternion,
%! % qfac, offset, voxel sizes), else the voxel sizes alone; to single
%! % precision in NIfTI-1, to double in NIfTI-2.
%! t = pi / 7;
%! R = [cos(t) -sin(t) 0; sin(t) cos(t) 0; 0 0 1] * [1 0 0; 0 0 -1; 0 1 0];
%! A = [R * diag([1.5 2 -3]), [-40; 30.5; 12]; 0 0 0 1];   % a reflection too
%! B = A;  B(1:3, 4) = [1; 2; 3];
%! file = fullfile (folder, "g.nii");
%! for v = 1:2
%!   tol = [1e-5 1e-12](v);
%!   niiwrite (file, zeros (3, 4, 5, "single"), struct ("affine", A), "version", v);
%!   [~, hdr] = niiread (file);
%!   assert ({hdr.version, hdr.sform_code, hdr.qform_code}, {v, 1, 1});
%!   assert (hdr.pixdim, [1.5 2 3], 1e-12);
%!   assert (hdr.affine, A, tol);
%!   fid = fopen (file);  bytes = fread (fid, Inf, "*uint8")';  fclose (fid);
%!   damaged (file, bytes, v, "srow", reshape (B(1:3, :)', 1, []));   % the sform moved
%!   [~, hdr] = niiread (file);
%!   assert (hdr.affine, B, tol);
%!   damaged (file, bytes, v, "sform_code", 0);                       % no sform: the qform
%!   [~, hdr] = niiread (file);
%!   assert (hdr.affine, A, tol);
%!   damaged (file, bytes, v, "qform_code", [0 0]);                   % neither
%!   [~, hdr] = niiread (file);
%!   assert (hdr.affine, diag ([1.5 2 3 1]), 1e-12);
%!   % The transform in use must be finite, the qform's voxel sizes too
%!   % (not taken as 1); one that is not in use may hold anything.
%!   nonfinite = {"srow", [1 NaN 0 0], "sform";
%!                {"sform_code", "pixdim"}, {0, [-1 1.5 NaN 3]}, "qform";
%!                {"sform_code", "pixdim"}, {0, [-1 Inf 2 3]}, "qform";
%!                {"sform_code", "pixdim"}, {0, [NaN 1.5 2 3]}, "qform";
%!                {"sform_code", "quatern"}, {0, [0 0 0 -Inf]}, "qform"};
%!   for k = 1:rows (nonfinite)
%!     damaged (file, bytes, v, nonfinite{k, 1:2});
%!     fail ("niiread (file)", ["niiread: .*g\\.nii has an? " nonfinite{k, 3} ".* not finite"]);
%!   end
%!   damaged (file, bytes, v, "pixdim", [-1 1.5 NaN 3]);              % the sform is taken
%!   [~, hdr] = niiread (file);
%!   assert (hdr.affine, A, tol);
%! end

%!test
%! % nibabel's test data, checked against nibabel's own reading (sums and a voxel).
%! [V, hdr] = niiread (nibabeldata ("anatomical.nii"));
%! assert ({class(V), size(V), hdr.endian, hdr.pixdim}, {"int16", [33 41 25], "b", [2 2 2]});
%! assert ([sum(double (V(:))), double(V(2, 3, 2))], [284166082, 5215]);
%! V = niiread (nibabeldata ("example4d.nii.gz"));
%! assert ({class(V), size(V)}, {"int16", [128 96 24 2]});
%! assert (sum (double (V(:))), 101985356);
%! V = niiread (nibabeldata ("functional.nii"));
%! assert ({class(V), size(V)}, {"double", [17 21 3 20]});
%! assert (sum (V(:)), 77913290.36, 0.01);
%! assert (V(2, 3, 2), 3524.09644, 1e-5);

%!test
%! % A folder given by the caller is used as it is.
%! file = nibabeldata ("anatomical.nii");
%! assert (nibabeldata ("anatomical.nii", fileparts (file)), file);
%! fail ("nibabeldata ('anatomical.nii', folder)", "nibabeldata: no anatomical.nii in");

%!test
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
