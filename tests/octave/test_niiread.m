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

%!test
%! % Bad files, each with its own error.
%! V = int16 (ones (4, 4, 4));
%! file = fullfile (folder, "e.nii");
%! writenii (file, V, 4, "l", 0, 0, "ni1");
%! fail ("niiread (file)", "niiread: .* is not a single-file NIfTI-1 image");
%! writenii (file, V, 32, "l");
%! fail ("niiread (file)", "niiread: .* has datatype 32");
%! writenii (file, V, 4, "l");
%! data = fileread (file);
%! fid = fopen (file, "w");  fwrite (fid, data(1:end-3), "char");  fclose (fid);
%! fail ("niiread (file)", "niiread: .* holds 62 of its 64 voxels");
%! fid = fopen (file, "w");  fwrite (fid, 540, "int32");  fwrite (fid, zeros (1, 600), "uint8");  fclose (fid);
%! fail ("niiread (file)", "niiread: .* is not a NIfTI-1 file");
%! fail ("niiread (fullfile (folder, 'none.nii'))", "niiread: cannot open");
%! try
%!   niiread (file);
%! catch err
%!   assert (err.identifier, "niiread:format");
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
