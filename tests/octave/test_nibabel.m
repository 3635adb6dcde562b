% nibabel reads what niiwrite and flowwrite write (shape, affine, intent,
% values), NIfTI-1 and NIfTI-2, and niiread reads what nibabel writes. Run
% with requiretool ("nibabel") first: CTest skips this suite where nibabel
% is missing.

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
%!     assert (isequal ({nib.version, nib.intent, nib.qform_code, nib.sform_code, nib.units}, ...
%!                      {1, 0, 1, 1, "mm sec"}), what);
%!     assert (nib.affine, A, 1e-5);
%!     assert (nib.qform, A, 1e-5);
%!     assert (nib.sform, A, 1e-5);
%!   end
%! end

%!test
%! % niiwrite as NIfTI-2, asked for or for an extent above 32767: nibabel
%! % takes it for NIfTI-2 and sees the same extents, class, values and
%! % affine, which NIfTI-2 holds in double.
%! cases = {int16([-32768 32767]),  [3 4 2],    ".nii",    {"version", 2};
%!          single([-1.5 pi]),      [2 3 2 3],  ".nii.gz", {"version", 2};
%!          uint64(2)^60 + [1 3],   [5 2],      ".nii",    {"version", 2};
%!          [-1e300 pi],            [2 2 2],    ".nii.gz", {"version", 2};
%!          uint8([7 200]),         [40000 2 2], ".nii",   {}};
%! for k = 1:rows (cases)
%!   [values, s, ext, option] = cases{k, :};
%!   V = reshape (values(mod (0:prod (s) - 1, 2) + 1), s);
%!   V(end) = values(1);
%!   file = fullfile (folder, ["v2" ext]);
%!   niiwrite (file, V, struct ("affine", A), option{:});
%!   nib = nibabel_read (file);
%!   what = sprintf ("%s %s%s", class (V), mat2str (s), ext);
%!   assert (isequal ({nib.version, nib.shape, nib.class}, {2, size(V), class(V)}), what);
%!   assert (isequal (nib.data, V(:)), what);
%!   assert (isequal ({nib.intent, nib.qform_code, nib.sform_code, nib.units}, {0, 1, 1, "mm sec"}), what);
%!   assert (nib.affine, A, 1e-12);
%!   assert (nib.qform, A, 1e-12);
%!   assert (nib.sform, A, 1e-12);
%!   delete (file);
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
%! % niiread on files nibabel wrote, NIfTI-1 and NIfTI-2, 3-D and 4-D: the
%! % qform alone (quaternion with a reflection), the sform alone, both;
%! % either byte order; stored values scaled or not. The same values as
%! % nibabel's and its affine, to single precision in NIfTI-1, to double in
%! % NIfTI-2.
%! B = A;  B(1:3, 4) = [-1; 2; -3];
%! cases = {
%!   % version  dtype      endian  qform  sform  slope  inter  extents
%!   1,         "int16",   "<",    1,     0,     1,     0,     [4 3 5];
%!   1,         "float32", ">",    0,     2,     1,     0,     [4 3 5];
%!   1,         "uint8",   ">",    1,     1,     1,     0,     [4 3 5];
%!   1,         "float64", "<",    2,     4,     1,     0,     [4 3 5];
%!   1,         "int16",   ">",    1,     1,     0.25,  7,     [4 3 5 2];
%!   2,         "int16",   "<",    1,     0,     0.5,   -3,    [4 3 5];
%!   2,         "float32", ">",    0,     2,     1,     0,     [4 3 5 2];
%!   2,         "uint8",   ">",    1,     1,     1,     0,     [4 3 5];
%!   2,         "int32",   ">",    1,     4,     0.1,   100.3, [4 3 5 2];
%!   2,         "float64", "<",    2,     1,     1,     0,     [3 4 2 2];
%!   2,         "int64",   "<",    0,     1,     1,     0,     [4 3 5]};
%! script = fullfile (fileparts (which ("requiretool")), "nibabel_io.py");
%! for k = 1:rows (cases)
%!   [version, dtype, endian, qcode, scode, slope, inter, n] = cases{k, :};
%!   file = fullfile (folder, sprintf ("nib%d.nii", k));
%!   M = A;
%!   if (scode > 0), M = B; end
%!   args = sprintf (" %.17g", [slope; inter; M(1:3, :)'(:); n(:)]);
%!   [status, text] = system (sprintf ("%s %s write %s %d %s '%s' %d %d%s 2>&1", shellarg (python3 ()), ...
%!                                     shellarg (script), shellarg (file), version, dtype, endian, ...
%!                                     qcode, scode, args));
%!   assert (status == 0, "nibabel_io.py write: %s", text);
%!   [V, hdr] = niiread (file);
%!   nib = nibabel_read (file);
%!   what = sprintf ("case %d: NIfTI-%d %s %s", k, version, dtype, endian);
%!   assert (isequal ({hdr.version, nib.version, hdr.endian, nib.endian}, ...
%!                    {version, version, "lb"(1 + (endian == ">")), endian}), what);
%!   assert (isequal ([hdr.qform_code, hdr.sform_code], [qcode, scode]), what);
%!   assert (isequal ([hdr.scl_slope, hdr.scl_inter], nib.scaling), what);
%!   tol = [1e-6 1e-12](version);
%!   assert (hdr.affine, nib.affine, tol);
%!   assert (hdr.affine, M, tol * 10);
%!   assert (strcmp (class (V), nib.class) && isequal (V(:), nib.data), what);
%!   assert (size (V), n);
%! end

%!test
%! % nibabel's own test data (example_nifti2.nii.gz is NIfTI-2, its data
%! % after an extension): the same version, affine and extents as nibabel's,
%! % and the same values where they are not scaled (functional.nii is).
%! for name = {"anatomical.nii", "example4d.nii.gz", "functional.nii", "example_nifti2.nii.gz"}
%!   file = nibabeldata (name{1});
%!   [V, hdr] = niiread (file);
%!   nib = nibabel_read (file);
%!   assert (hdr.version, nib.version);
%!   assert (hdr.affine, nib.affine, 1e-5);
%!   assert (size (V), nib.shape);
%!   if (strcmp (class (V), nib.class))
%!     assert (isequal (V(:), nib.data), name{1});
%!   end
%! end

%!test
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
