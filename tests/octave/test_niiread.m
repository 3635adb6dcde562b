% niiread: NIfTI-1 files written here byte by byte, and nibabel's test data.

%!function writenii (file, V, code, order, slope, inter, magic)
%!  % A single-file NIfTI-1 image: 348-byte header, 4-byte extension flag, data.
%!  if (nargin < 5), slope = 0; inter = 0; end
%!  if (nargin < 7), magic = "n+1"; end
%!  classes = {"uint8", "int16", "int32", "single", "double", "int8", ...
%!             "uint16", "uint32", "int64", "uint64"};
%!  bits = [8 16 32 32 64 8 16 32 64 64];
%!  k = find ([2 4 8 16 64 256 512 768 1024 1280] == code);
%!  if (isempty (k)), precision = "uint8"; bitpix = 64; else, precision = classes{k}; bitpix = bits(k); end
%!  fid = fopen (file, "w", order);
%!  fwrite (fid, 348, "int32");
%!  fwrite (fid, zeros (1, 36), "uint8");
%!  dim = ones (1, 8);  dim(1) = ndims (V);  dim(2:ndims (V) + 1) = size (V);
%!  fwrite (fid, dim, "int16");
%!  fwrite (fid, zeros (1, 3), "float32");
%!  fwrite (fid, [0 code bitpix 0], "int16");
%!  fwrite (fid, [1 2 3 4 5 1 1 1], "float32");
%!  fwrite (fid, [352 slope inter], "float32");
%!  fwrite (fid, zeros (1, 224), "uint8");
%!  fwrite (fid, [double(magic) 0], "uint8");
%!  fwrite (fid, zeros (1, 4), "uint8");
%!  fwrite (fid, V, precision);
%!  fclose (fid);
%!endfunction

%!shared folder
%! folder = tempname ();
%! mkdir (folder);

%!test
%! % Every datatype in both byte orders comes back exactly, in its class;
%! % values beyond 2^53 show a read that went through double.
%! cases = {uint8([0 255]), int16([-32768 32767]), int32([-2^31 2^31-1]), ...
%!          single([-1.5 pi]), [-1e300 pi], int8([-128 127]), uint16([0 65535]), ...
%!          uint32([0 2^32-1]), int64(2)^53 + [1 -3], uint64(2)^60 + [1 3]};
%! codes = [2 4 8 16 64 256 512 768 1024 1280];
%! for k = 1:numel (cases)
%!   V = repmat (reshape (cases{k}, 1, 1, 2), [3 2 1]);
%!   V(2, 1, 1) = 0;
%!   for order = "lb"
%!     file = fullfile (folder, "a.nii");
%!     writenii (file, V, codes(k), order);
%!     [W, hdr] = niiread (file);
%!     assert (class (W), class (V));
%!     assert (isequal (W, V), sprintf ("datatype %d, order %s", codes(k), order));
%!     assert (hdr.endian, order);
%!     assert (hdr.datatype, codes(k));
%!   end
%! end

%!test
%! % Extents: 4-D, 2-D, a trailing extent of 1, and the voxel sizes.
%! for s = {[2 3 4 5], [4 3], [2 3 1], [1 1 7]}
%!   V = int16 (reshape (1:prod (s{1}), s{1}));
%!   file = fullfile (folder, "b.nii");
%!   writenii (file, V, 4, "l");
%!   [W, hdr] = niiread (file);
%!   assert (W, V);
%!   assert (hdr.pixdim, 2:ndims (V) + 1);
%! end

%!test
%! % scl_slope and scl_inter give doubles; a slope of 0, or 1 with intercept 0, leaves the data as stored.
%! V = int16 ([-4 0; 7 100]);
%! file = fullfile (folder, "c.nii");
%! writenii (file, V, 4, "b", 0.5, 10);
%! W = niiread (file);
%! assert (class (W), "double");
%! assert (W, 0.5 * double (V) + 10);
%! writenii (file, V, 4, "b", 0, 10);
%! assert (niiread (file), V);
%! writenii (file, V, 4, "l", 1, 0);
%! assert (niiread (file), V);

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

%!function damaged (file, bytes, offset, precision, value)
%!  % A copy of BYTES with VALUE written at OFFSET as PRECISION (little-endian).
%!  if (! isempty (offset))
%!    patch = typecast (cast (value, precision), "uint8");
%!    bytes(offset + (1:numel (patch))) = patch;
%!  end
%!  fid = fopen (file, "w");  fwrite (fid, bytes, "uint8");  fclose (fid);
%!endfunction

%!test
%! % Damaged copies of a good file (4x4x4 int16, 352 + 128 bytes): each
%! % fails with its identifier and says what is wrong, and none allocates
%! % what a lying header claims (30000^3 voxels would be 54 GB).
%! good = fullfile (folder, "good.nii");
%! writenii (good, int16 (ones (4, 4, 4)), 4, "l");
%! fid = fopen (good);  bytes = fread (fid, Inf, "*uint8")';  fclose (fid);
%! file = fullfile (folder, "e.nii");
%! cases = {
%!   "truncated header",     bytes(1:200), [], "", [],             "niiread:format",    "is not a single-file NIfTI-1 image";
%!   "truncated data",       bytes(1:end-3), [], "", [],           "niiread:truncated", "holds 62 of its 64 voxels";
%!   "sizeof_hdr 540",       bytes, 0, "int32", 540,               "niiread:format",    "is not a NIfTI-1 file";
%!   "magic ni1",            bytes, 344, "uint8", double("ni1"),   "niiread:format",    "is not a single-file NIfTI-1 image";
%!   "negative extent",      bytes, 42, "int16", -4,               "niiread:format",    "has an invalid header";
%!   "8 dimensions",         bytes, 40, "int16", 8,                "niiread:format",    "has an invalid header";
%!   "0 dimensions",         bytes, 40, "int16", 0,                "niiread:format",    "has an invalid header";
%!   "datatype 32 (complex)", bytes, 70, "int16", 32,              "niiread:datatype",  "has datatype 32";
%!   "bitpix 32 for int16",  bytes, 72, "int16", 32,               "niiread:datatype",  "has datatype 4 \\(32 bits\\)";
%!   "vox_offset 348",       bytes, 108, "single", 348,            "niiread:format",    "has an invalid header";
%!   "vox_offset 352.5",     bytes, 108, "single", 352.5,          "niiread:format",    "has an invalid header";
%!   "vox_offset NaN",       bytes, 108, "single", NaN,            "niiread:format",    "has an invalid header";
%!   "vox_offset past EOF",  bytes, 108, "single", 1e6,            "niiread:truncated", "ends at byte 480, before its data offset 1000000";
%!   "vox_offset Inf",       bytes, 108, "single", Inf,            "niiread:truncated", "ends at byte 480, before its data offset Inf";
%!   "vox_offset in data",   bytes, 108, "single", 400,            "niiread:truncated", "holds 40 of its 64 voxels";
%!   "30000^3 voxels",       bytes(1:400), 42, "int16", [30000 30000 30000], "niiread:truncated", "holds 24 of its 27000000000000 voxels";
%!   "32767^7 voxels",       bytes, 40, "int16", [7 32767*ones(1, 7)], "niiread:truncated", "holds 64 of its"};
%! for k = 1:rows (cases)
%!   [what, b, offset, precision, value, id, message] = cases{k, :};
%!   damaged (file, b, offset, precision, value);
%!   try
%!     niiread (file);
%!     error ("niiread read the file with %s", what);
%!   catch err
%!     assert (err.identifier, id, what);
%!     assert (! isempty (regexp (err.message, ["^niiread: .*e\\.nii " message], "once")), ...
%!             "%s: %s", what, err.message);
%!   end
%! end
%! % Not gzip behind .gz, and no file at all.
%! damaged ([file ".gz"], bytes, [], "", []);
%! fail ("niiread ([file '.gz'])", "niiread: cannot unpack");
%! fail ("niiread (fullfile (folder, 'none.nii'))", "niiread: cannot open");
%! fail ("niiread (3)", "niiread: FILE must be a file name");
%! % The good file still reads.
%! assert (niiread (good), int16 (ones (4, 4, 4)));

%!test
%! % Geometry: the sform when its code is set, else the qform (quaternion,
%! % qfac, offset, voxel sizes), else the voxel sizes alone.
%! t = pi / 7;
%! R = [cos(t) -sin(t) 0; sin(t) cos(t) 0; 0 0 1] * [1 0 0; 0 0 -1; 0 1 0];
%! A = [R * diag([1.5 2 -3]), [-40; 30.5; 12]; 0 0 0 1];   % a reflection too
%! file = fullfile (folder, "g.nii");
%! niiwrite (file, zeros (3, 4, 5, "single"), struct ("affine", A));
%! [~, hdr] = niiread (file);
%! assert ({hdr.sform_code, hdr.qform_code, hdr.pixdim}, {1, 1, [1.5 2 3]});
%! assert (hdr.affine, A, 1e-5);
%! fid = fopen (file);  bytes = fread (fid, Inf, "*uint8")';  fclose (fid);
%! B = A;  B(1:3, 4) = [1; 2; 3];
%! damaged (file, bytes, 280, "single", reshape (B(1:3, :)', 1, []));   % the sform moved
%! [~, hdr] = niiread (file);
%! assert (hdr.affine, B, 1e-5);
%! damaged (file, bytes, 254, "int16", 0);                             % no sform: the qform
%! [~, hdr] = niiread (file);
%! assert (hdr.affine, A, 1e-5);
%! damaged (file, bytes, 252, "int16", [0 0]);                         % neither
%! [~, hdr] = niiread (file);
%! assert (hdr.affine, diag ([1.5 2 3 1]), 1e-6);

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
