% nibabel reads what niiwrite and flowwrite write (shape, affine, intent,
% values), and niiread reads what nibabel writes. Run with requiretool
% ("nibabel") first: CTest skips this suite where nibabel is missing.

%!function info = nibabel_read (file)
%!  % What nibabel makes of FILE: a struct of the lines nibabel_io.py writes,
%!  % and the stored values in their class.
%!  out = tempname ();
%!  script = fullfile (fileparts (which ("requiretool")), "nibabel_io.py");
%!  [status, text] = system (sprintf ("%s %s read %s %s 2>&1", shellarg (python3 ()), ...
%!                                    shellarg (script), shellarg (file), shellarg (out)));
%!  assert (status == 0, "nibabel_io.py read %s: %s", file, text);
%!  lines = strsplit (strtrim (fileread ([out ".txt"])), "\n");
%!  for k = 1:numel (lines)
%!    [key, rest] = strtok (lines{k});
%!    value = str2num (rest);
%!    if (isempty (value)), value = strtrim (rest); end
%!    info.(key) = value;
%!  end
%!  for name = {"affine", "qform", "sform"}
%!    info.(name{1}) = reshape (info.(name{1}), 4, 4)';
%!  end
%!  classes = struct ("uint8", "uint8", "int8", "int8", "uint16", "uint16", "int16", "int16", ...
%!                    "uint32", "uint32", "int32", "int32", "uint64", "uint64", "int64", "int64", ...
%!                    "float32", "single", "float64", "double");
%!  info.class = classes.(info.dtype);
%!  fid = fopen ([out ".bin"], "r", "l");
%!  info.data = fread (fid, Inf, ["*" info.class]);
%!  fclose (fid);
%!  delete ([out ".txt"], [out ".bin"]);
%!endfunction

%!shared folder, A
%! folder = tempname ();
%! mkdir (folder);
%! t = 0.3;
%! R = [cos(t) 0 sin(t); 0 1 0; -sin(t) 0 cos(t)];
%! A = [R * diag([-1.25 2 3]), [60.5; -42; 17.25]; 0 0 0 1];   % rotated, x flipped, offset

%!test
%! % niiwrite: every class, 2-D to 4-D, plain and gzipped; nibabel sees the
%! % same extents, class, values and affine (as qform and as sform).
%! values = {uint8([0 255]), int8([-128 127]), uint16([0 65535]), int16([-32768 32767]), ...
%!           uint32([0 2^32-1]), int32([-2^31 2^31-1]), uint64(2)^60 + [1 3], ...
%!           int64(-2)^53 - [1 3], single([-1.5 pi]), [-1e300 pi], [true false]};
%! shapes = {[3 4 2], [5 2], [2 3 2 3]};
%! for k = 1:numel (values)
%!   s = shapes{mod (k, 3) + 1};
%!   V = reshape (values{k}(mod (0:prod (s) - 1, 2) + 1), s);
%!   V(end) = values{k}(1);
%!   for ext = {".nii", ".nii.gz"}
%!     file = fullfile (folder, ["a" ext{1}]);
%!     niiwrite (file, V, struct ("affine", A));
%!     nib = nibabel_read (file);
%!     expected = V;
%!     if (islogical (V)), expected = uint8 (V); end
%!     what = sprintf ("%s%s", class (V), ext{1});
%!     assert (isequal (nib.shape, size (V)), what);
%!     assert (strcmp (nib.class, class (expected)), what);
%!     assert (isequal (nib.data, expected(:)), what);
%!     assert (isequal ([nib.intent, nib.qform_code, nib.sform_code], [0 1 1]), what);
%!     assert (nib.affine, A, 1e-5);
%!     assert (nib.qform, A, 1e-5);
%!     assert (nib.sform, A, 1e-5);
%!   end
%! end

%!test
%! % flowwrite: nibabel sees a float32 vector image of extents [n 1 3],
%! % intent 1007, on the fixed grid, holding the displacement in LPS mm.
%! n = [6 5 4];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! u = 0.7 * sin (r / 2 + c / 3);  v = 0.4 * cos (s + r / 4);  w = -0.3 + 0.1 * c .* s;
%! for ext = {".nii", ".nii.gz"}
%!   file = fullfile (folder, ["field" ext{1}]);
%!   flowwrite (file, u, v, w, struct ("affine", A));
%!   nib = nibabel_read (file);
%!   assert ({nib.shape, nib.class, nib.intent}, {[n 1 3], "single", 1007});
%!   assert (nib.affine, A, 1e-5);
%!   mm = diag ([-1 -1 1]) * A(1:3, 1:3) * [u(:)'; v(:)'; w(:)'];
%!   assert (double (reshape (nib.data, [], 3)'), mm, 1e-5);
%! end

%!test
%! % niiread on files nibabel wrote: the qform alone (quaternion with a
%! % reflection), the sform alone, both; either byte order.
%! n = [4 3 5];
%! B = A;  B(1:3, 4) = [-1; 2; -3];
%! cases = {"int16", "<", 1, 0;  "float32", ">", 0, 2;  "uint8", ">", 1, 1;  "float64", "<", 2, 4};
%! for k = 1:rows (cases)
%!   [dtype, endian, qcode, scode] = cases{k, :};
%!   file = fullfile (folder, sprintf ("nib%d.nii", k));
%!   M = A;
%!   if (scode > 0), M = B; end
%!   args = sprintf (" %.17g", [M(1:3, :)'(:); n(:)]);
%!   script = fullfile (fileparts (which ("requiretool")), "nibabel_io.py");
%!   [status, text] = system (sprintf ("%s %s write %s %s '%s' %d %d%s 2>&1", shellarg (python3 ()), ...
%!                                     shellarg (script), shellarg (file), dtype, endian, ...
%!                                     qcode, scode, args));
%!   assert (status == 0, "nibabel_io.py write: %s", text);
%!   [V, hdr] = niiread (file);
%!   nib = nibabel_read (file);
%!   assert ({hdr.qform_code, hdr.sform_code, hdr.endian}, {qcode, scode, "lb"(1 + (endian == ">"))});
%!   assert (hdr.affine, nib.affine, 1e-6);
%!   assert (hdr.affine, M, 1e-5);
%!   assert (class (V), nib.class);
%!   assert (isequal (V(:), nib.data));
%!   assert (size (V), n);
%! end

%!test
%! % nibabel's own test data: the same affine and extents as nibabel's, and
%! % the same values where they are not scaled (functional.nii is).
%! for name = {"anatomical.nii", "example4d.nii.gz", "functional.nii"}
%!   file = nibabeldata (name{1});
%!   [V, hdr] = niiread (file);
%!   nib = nibabel_read (file);
%!   assert (hdr.affine, nib.affine, 1e-5);
%!   assert (size (V), nib.shape);
%!   if (strcmp (class (V), nib.class))
%!     assert (isequal (V(:), nib.data), name{1});
%!   end
%! end

%!test
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
