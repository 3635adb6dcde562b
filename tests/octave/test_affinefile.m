% affinewrite and affineread: flow3d's global motion as an ITK transform
% file in LPS millimetres, read back in voxels; files of other writers; the
% errors. (plastimatch applying the file is in test_flowreg.m.)

%!shared grids, folder
%! folder = tempname ();
%! mkdir (folder);
%! t = 0.35;  q = -0.2;
%! R = [cos(t) -sin(t) 0; sin(t) cos(t) 0; 0 0 1] * [1 0 0; 0 cos(q) -sin(q); 0 sin(q) cos(q)];
%! grids = {struct("affine", [diag([-1.25 2 3]), [40; -31.5; 12.25]; 0 0 0 1], "dim", [26 22 14]), ...
%!          struct("affine", [R * diag([-0.9 1.6 -2.4]), [-12; 50.5; -8]; 0 0 0 1], "dim", [20 30 12]), ...
%!          struct("affine", eye (4))};

%!test
%! % The file's text: ITK's header and type, LPS millimetres (a shift along
%! % the first voxel axis of a grid whose x runs Right to Left is a shift to
%! % the Left), the centre of the grid, and 17 digits that read back exactly.
%! file = fullfile (folder, "shift.txt");
%! affinewrite (file, [eye(3), [2; 0; 0]; 0 0 0 1], grids{1});
%! text = fileread (file);
%! assert (strncmp (text, "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\n", 80));
%! T = affineread (file);
%! assert (T, [eye(3), [2.5; 0; 0]; 0 0 0 1], 1e-12);
%! c = regexp (text, 'FixedParameters: (.*)', "tokens", "once");
%! centre = diag ([-1 -1 1]) * grids{1}.affine(1:3, :) * [([26 22 14]' - 1) / 2; 1];
%! assert (str2double (strsplit (strtrim (c{1}))), centre', 1e-12);

%!test
%! % Round trip of a rotation and a shift on every grid, and the mapping of
%! % points: a subscript x of the grid goes through A to A x; the same point
%! % in LPS mm goes through T to the LPS point of A x.
%! a = 0.07;  b = -0.05;
%! Rv = [cos(a) -sin(a) 0; sin(a) cos(a) 0; 0 0 1] * [cos(b) 0 sin(b); 0 1 0; -sin(b) 0 cos(b)];
%! A = [Rv, [1.3; -0.7; 0.4]; 0 0 0 1];
%! for g = 1:numel (grids)
%!   file = fullfile (folder, sprintf ("grid%d.tfm", g));
%!   affinewrite (file, A, grids{g});
%!   [T, B] = affineread (file, grids{g});
%!   assert (B, A, 1e-12);
%!   G = diag ([-1 -1 1 1]) * grids{g}.affine * [eye(3), -ones(3, 1); 0 0 0 1];
%!   x = [3 7 2 1; 11 4 9 1]';
%!   assert (T * (G * x), G * (A * x), 1e-9);
%! end
%! assert (isempty (dir (fullfile (folder, ".*-*"))), "a temporary file is left");

%!test
%! % Files as other tools write them: a centre that is not 0, float
%! % parameters, MatrixOffsetTransformBase, CRLF line ends, no FixedParameters.
%! M = [1 0.02 0; -0.02 1 0.01; 0 -0.01 1];  t = [1.5; -2; 3];  c = [10; -20; 5];
%! body = sprintf ("Parameters: %s\nFixedParameters: %s\n", sprintf (" %.17g", [M'(:); t]), sprintf (" %.17g", c));
%! want = [M, t + c - M * c; 0 0 0 1];
%! kinds = {"AffineTransform_double_3_3", "AffineTransform_float_3_3", "MatrixOffsetTransformBase_double_3_3"};
%! for k = 1:numel (kinds)
%!   file = fullfile (folder, "other.txt");
%!   text = sprintf ("#Insight Transform File V1.0\n#Transform 0\nTransform: %s\n%s", kinds{k}, body);
%!   if (k == 2)
%!     text = strrep (text, "\n", "\r\n");
%!   end
%!   fid = fopen (file, "w");  fputs (fid, text);  fclose (fid);
%!   assert (affineread (file), want, 1e-12);
%! end
%! fid = fopen (file, "w");
%! fprintf (fid, "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: %s\n", ...
%!          sprintf (" %.17g", [M'(:); t]));
%! fclose (fid);
%! assert (affineread (file), [M, t; 0 0 0 1], 1e-12);

%!test
%! % What is not one 3-D affine transform, or not such a file, is refused by name.
%! cases = {"not a transform\n", "Insight Transform File";
%!          "#Insight Transform File V1.0\nTransform: Euler3DTransform_double_3_3\nParameters: 0 0 0 1 2 3\nFixedParameters: 0 0 0\n", "Euler3DTransform";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_2_2\nParameters: 1 0 0 1 0 0\n", "not a 3-D affine";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0\n", "11 numbers";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0 nan\n", "no finite";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 0 0 0 0\n", "singular";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0 0\nFixedParameters: 0 0\n", "2 numbers";
%!          "#Insight Transform File V1.0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0 0\nTransform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0 0\n", "2 transforms"};
%! file = fullfile (folder, "bad.txt");
%! for k = 1:rows (cases)
%!   fid = fopen (file, "w");  fputs (fid, sprintf (cases{k, 1}));  fclose (fid);
%!   try
%!     affineread (file);
%!     error ("case %d accepted", k);
%!   catch err
%!     assert (strcmp (err.identifier, "affineread:format"), "case %d: %s", k, err.message);
%!     assert (! isempty (strfind (err.message, cases{k, 2})), "case %d: %s", k, err.message);
%!     assert (! isempty (strfind (err.message, file)));
%!   end
%! end

%!error id=affineread:open    affineread (fullfile (tempdir (), "no-such-transform.txt"))
%!error id=affineread:open    affineread (tempdir ())
%!error id=affineread:header  affineread (which ("flowreg"), struct ())
%!error id=affinewrite:file   affinewrite (fullfile (tempname (), "x.txt"), eye (4), struct ("affine", eye (4)))
%!error id=affinewrite:affine affinewrite ([tempname() ".txt"], eye (3), struct ("affine", eye (4)))
%!error id=affinewrite:affine affinewrite ([tempname() ".txt"], [1 0 0 0; 0 1 0 0; 0 0 1 0; 1 0 0 1], struct ("affine", eye (4)))
%!error id=affinewrite:affine affinewrite ([tempname() ".txt"], diag ([1 1 0 1]), struct ("affine", eye (4)))
%!error id=affinewrite:header affinewrite ([tempname() ".txt"], eye (4), struct ("affine", zeros (4)))
%!error id=affinewrite:write  affinewrite ("/proc/flowmex-affine.txt", eye (4), struct ("affine", eye (4)))
