% bin/flowreg as users run it, from the shell: nibabel's anatomical scan on
% two grids with a mask, ch2 with its atlas (the field and the affine file
% applied by plastimatch), each bad input with its exit status and nothing
% left behind. Run with requiretool ("plastimatch") first; FLOWMEX_SOURCE_DIR,
% FLOWMEX_OCTAVE_DIR and FLOWMEX_VERSION name the source tree, the built
% toolbox and the version CMake gives it.

%!function [status, out] = runflowreg (varargin)
%!  % bin/flowreg with these words, each quoted as one literal word.
%!  words = cellfun (@shellarg, varargin, "UniformOutput", false);
%!  command = [shellarg(fullfile (getenv ("FLOWMEX_SOURCE_DIR"), "bin", "flowreg")), ...
%!             sprintf(" %s", words{:}), " 2>&1"];
%!  [status, out] = system (command);
%!endfunction

%!function names = left (folder, stem)
%!  % The files of the folder named STEM*, and any hidden temporary ones.
%!  a = dir (fullfile (folder, [stem "*"]));
%!  b = dir (fullfile (folder, ".*"));
%!  b = b(! ismember ({b.name}, {".", ".."}));
%!  names = {a.name, b.name};
%!endfunction

%!function checkgrid (file, hdr, n)
%!  [V, h] = niiread (file);
%!  m = size (V);
%!  assert (isequal (m(1:3), n), "%s: %s", file, mat2str (m));
%!  assert (h.affine, hdr.affine, 1e-4);
%!endfunction

%!shared folder, anat, I, hdr, n, outputs
%! folder = tempname ();
%! mkdir (folder);
%! anat = nibabeldata ("anatomical.nii");
%! [I, hdr] = niiread (anat);
%! n = size (I);
%! outputs = {"_field.nii.gz", "_inverse.nii.gz", "_warped.nii.gz", "_jacobian.nii.gz", ...
%!            "_affine.txt", "_qc.png", ".json"};

%!test
%! % nibabel's scan moved by a known shift and written on another grid (4
%! % voxels more on each side of the first two axes, placed 4 mm off: whole
%! % voxels, so that the two resamplings blur nothing), a
%! % mask of the head, two threads, --quiet: every output on the fixed grid,
%! % the field read back finds the shift, the report says what was done.
%! shift = [1.2 -0.8 0.5];
%! z = zeros (n);
%! M = flowwarp (single (I), z - shift(1), z - shift(2), z - shift(3));
%! B = struct ("affine", hdr.affine * [eye(3), [-4; -4; 0]; 0 0 0 1] + [zeros(3), [4; 0; 0]; 0 0 0 0], ...
%!             "dim", n + [8 8 0]);
%! moving = fullfile (folder, "moving two grids.nii.gz");
%! niiwrite (moving, flowresample (M, hdr, B), B);
%! head = single (I) > 0.15 * max (single (I(:)));
%! niiwrite (fullfile (folder, "mask.nii"), uint8 (head), hdr);
%! prefix = fullfile (folder, "nib");
%! [status, out] = runflowreg (anat, moving, "-o", prefix, "--mask", fullfile (folder, "mask.nii"), ...
%!                          "--threads", "2", "--quiet");
%! assert (status == 0, "status %d: %s", status, out);
%! assert (isempty (regexp (out, '(?m)^level ', "once")), out);
%! assert (sort (left (folder, "nib")), sort (strcat ("nib", outputs)));
%! for k = [1:4]
%!   checkgrid ([prefix outputs{k}], hdr, n);
%! end
%! [u, v, w] = flowread ([prefix "_field.nii.gz"]);
%! inner = false (n);  inner(5:end-4, 5:end-4, 4:end-3) = true;
%! inner &= head;
%! err = sqrt ((u - shift(1)).^2 + (v - shift(2)).^2 + (w - shift(3)).^2);
%! assert (median (err(inner)) < 0.25, "median end-point error %g voxels", median (err(inner)));
%! [ui, vi, wi] = flowread ([prefix "_inverse.nii.gz"]);
%! assert (median (ui(inner)), -shift(1), 0.25);
%! W = niiread ([prefix "_warped.nii.gz"]);
%! R = flowresample (niiread (moving), B, struct ("affine", hdr.affine, "dim", n));
%! before = mean (abs (R(inner) - single (I(inner))));
%! after = mean (abs (W(inner) - single (I(inner))));
%! assert (after < 0.6 * before, "mean difference %g after, %g before", after, before);
%! r = jsondecode (fileread ([prefix ".json"]));
%! assert (r.inputs.fixed.size', n);
%! assert (r.inputs.moving.size', n + [8 8 0]);
%! assert (r.inputs.moving.resampled);
%! assert (r.inputs.fixed.voxel', [2 2 2]);
%! assert (r.inputs.mask.voxels, nnz (head));
%! assert (r.options.threads, 2);
%! assert (numel (r.levels) >= 2);
%! assert (r.fit.field < r.fit.none);
%! assert (r.status, 0);
%! assert (isempty (r.warnings));
%! assert (r.version, getenv ("FLOWMEX_VERSION"));
%! assert (numel (r.outputs), numel (outputs));
%! [T, A] = affineread ([prefix "_affine.txt"], hdr);
%! assert (size (A), [4 4]);

%!test
%! % Names holding a space, quotes and $(...) are data: the run works and
%! % nothing is run.
%! odd = fullfile (folder, "a b'$(touch pwned)`touch pwned2`\".nii");
%! fid = fopen (odd, "w");  fwrite (fid, fileread (anat));  fclose (fid);
%! prefix = fullfile (folder, "odd $(touch pwned3)");
%! [status, out] = runflowreg (odd, odd, "-o", prefix, "--quiet");
%! assert (status == 0, "status %d: %s", status, out);
%! assert (exist ([prefix "_qc.png"], "file") == 2);
%! assert (isempty (dir (fullfile (folder, "pwned*"))) && isempty (dir ("pwned*")));
%! r = jsondecode (fileread ([prefix ".json"]));
%! assert (r.inputs.fixed.file, odd);

%!test
%! % Each bad input and each output that cannot be written: its exit status,
%! % a message naming the file and what is wrong, and no output left.
%! bad = fullfile (folder, "bad");
%! mkdir (bad);
%! notnifti = fullfile (bad, "notes.nii");
%! fid = fopen (notnifti, "w");  fputs (fid, "not a scan\n");  fclose (fid);
%! flat = fullfile (bad, "slice.nii");
%! niiwrite (flat, I(:, :, 12), hdr);
%! series = fullfile (bad, "series.nii");
%! niiwrite (series, cat (4, I, I), hdr);
%! far = fullfile (bad, "far.nii");
%! niiwrite (far, I, struct ("affine", hdr.affine + [zeros(3), [500; 0; 0]; 0 0 0 0]));
%! nan = fullfile (bad, "nan.nii");
%! J = single (I);  J(7) = NaN;
%! niiwrite (nan, J, hdr);
%! fractions = fullfile (bad, "fractions.nii");
%! niiwrite (fractions, single (I) / 7, hdr);
%! empty = fullfile (bad, "empty.nii");
%! niiwrite (empty, zeros (n, "uint8"), hdr);
%! missing = fullfile (bad, "missing.nii.gz");
%! p = fullfile (bad, "out");
%! cases = {
%!   {missing, anat, "-o", p},                     1, {missing, "does not exist"};
%!   {anat, notnifti, "-o", p},                    1, {notnifti, "cannot be read as NIfTI"};
%!   {flat, anat, "-o", p},                        1, {flat, "3-D volumes"};
%!   {anat, series, "-o", p},                      1, {series, "4-D series"};
%!   {anat, far, "-o", p},                         1, {far, "do not overlap"};
%!   {anat, nan, "-o", p},                         1, {nan, "NaN"};
%!   {anat, anat, "-o", p, "--labels", fractions}, 1, {fractions, "whole numbers"};
%!   {anat, anat, "-o", p, "--mask", empty},       1, {empty, "leaves no voxel"};
%!   {anat, anat, "-o", p, "--mask", missing},     1, {missing, "does not exist"};
%!   {anat, "-o", p},                              1, {"two scans", "flowreg --help"};
%!   {anat, anat},                                 1, {"-o PREFIX"};
%!   {anat, anat, "-o", p, "--threads", "two"},    1, {"--threads", "two"};
%!   {anat, anat, "-o", p, "--intensity", "mi"},   1, {"--intensity", "mi"};
%!   {anat, anat, "-o", p, "--fast"},              1, {"unknown option --fast"};
%!   {anat, anat, "-o", [bad filesep()]},          1, {"give a name"};
%!   {anat, anat, "-o", fullfile(bad, "no", "x")}, 2, {fullfile(bad, "no"), "does not exist"};
%!   {anat, anat, "-o", "/proc/flowreg-out"},      2, {"/proc", "does not take files"}};
%! for k = 1:rows (cases)
%!   [status, out] = runflowreg (cases{k, 1}{:});
%!   assert (status == cases{k, 2}, "case %d: status %d: %s", k, status, out);
%!   for t = cases{k, 3}
%!     assert (! isempty (strfind (out, t{1})), "case %d: no '%s' in: %s", k, t{1}, out);
%!   end
%!   assert (isempty (left (bad, "out")), "case %d left %s", k, strjoin (left (bad, "out"), " "));
%! end
%! % An output that cannot take its name (a folder holds it) once all the
%! % others are written: status 2, and those are removed again.
%! mkdir ([p "_qc.png"]);
%! [status, out] = runflowreg (anat, anat, "-o", p, "--quiet");
%! assert (status == 2, "status %d: %s", status, out);
%! assert (! isempty (strfind (out, [p "_qc.png"])), "no name in: %s", out);
%! assert (left (bad, "out"), {"out_qc.png"});

%!test
%! % flow3d's warning that the field is not to be trusted: the outputs are
%! % written, the status is 3, the report holds the warning. (A flow3d that
%! % warns so, ahead of the toolbox on the path, in this Octave.)
%! stub = fullfile (folder, "stub");
%! mkdir (stub);
%! fid = fopen (fullfile (stub, "flow3d.m"), "w");
%! fputs (fid, ["function [u, v, w, info] = flow3d (I1, I2, varargin)\n" ...
%!              "u = zeros (size (I1), 'single');  v = u;  w = u;\n" ...
%!              "info = struct ('affine', eye (4), 'diverged', 0, 'kept', 2, 'fit', [0.3 0.2 0.25], " ...
%!              "'time', 0.1, 'intensity', 'same', 'levels', struct ('size', {[4 5 3], size(I1)}, " ...
%!              "'before', 0.1, 'after', 0.2, 'time', 0.01));\n" ...
%!              "warning ('flow3d:fit', 'flow3d: the field fits the pair worse than no motion');\n" ...
%!              "end\n"]);
%! fclose (fid);
%! addpath (stub);
%! unwind_protect
%!   prefix = fullfile (folder, "untrusted");
%!   out = evalc ("status = flowreg (anat, anat, '-o', prefix, '--quiet');");
%! unwind_protect_cleanup
%!   rmpath (stub);
%! end_unwind_protect
%! assert (status == 3, "status %d: %s", status, out);
%! assert (sort (left (folder, "untrusted")), sort (strcat ("untrusted", outputs)));
%! r = jsondecode (fileread ([prefix ".json"]));
%! assert (r.status, 3);
%! assert (r.warnings.id, "flow3d:fit");
%! assert (numel (r.levels), 2);

%!test
%! % ch2 (mricron-data) and a second session made from it with a known
%! % rigid motion and a smooth field, the atlas carried with it: the atlas
%! % comes back (nearest neighbour, its class kept); plastimatch applies the
%! % field file as flowwarp did and the affine file as the global motion.
%! if (! exist ("/usr/share/mricron/templates/ch2.nii.gz", "file"))
%!   return
%! end
%! ch2 = mricrondata ("ch2.nii.gz");
%! [T1, h] = niiread (ch2);
%! [L, hL] = niiread (mricrondata ("aal.nii.gz"));
%! m = size (T1);
%! [r, c, s] = ndgrid (1:m(1), 1:m(2), 1:m(3));
%! a = 0.035;  o = (m' + 1) / 2;
%! R = [1 0 0; 0 cos(a) -sin(a); 0 sin(a) cos(a)];
%! P = R * ([r(:) c(:) s(:)]' - o) + o + [2; -1.5; 1];
%! u = reshape (P(1, :), m) - r + 1.5 * sin (pi * c / m(2));
%! v = reshape (P(2, :), m) - c + cos (pi * r / m(1));
%! w = reshape (P(3, :), m) - s;
%! P = [];
%! [ui, vi, wi] = flowinvert (u, v, w);
%! sdir = fullfile (folder, "ch2");
%! mkdir (sdir);
%! moving = fullfile (sdir, "ses-2.nii.gz");
%! labels = fullfile (sdir, "ses-2_aal.nii.gz");
%! niiwrite (moving, flowwarp (single (T1), ui, vi, wi), h);
%! niiwrite (labels, flowwarp (L, ui, vi, wi, "nearest"), hL);
%! prefix = fullfile (sdir, "sub-01");
%! [status, out] = runflowreg (ch2, moving, "-o", prefix, "--labels", labels);
%! assert (status == 0, "status %d: %s", status, out);
%! assert (numel (regexp (out, '(?m)^level \d/\d', "match")) >= 4, out);
%! assert (sort (left (sdir, "sub-01")), sort (strcat ("sub-01", [outputs, {"_labels.nii.gz"}])));
%! [C, hC] = niiread ([prefix "_labels.nii.gz"]);
%! assert (class (C), class (L));
%! assert (hC.affine, h.affine, 1e-4);
%! in = L > 0;
%! assert (mean (C(in) == L(in)) > 0.9, "labels back: %g", mean (C(in) == L(in)));
%! % The field file, applied by plastimatch to the moving scan, gives the
%! % warped scan flowreg wrote, inside.
%! [uf, vf, wf] = flowread ([prefix "_field.nii.gz"]);
%! out1 = fullfile (sdir, "pl-field.nii");
%! cmd = sprintf (["plastimatch warp --input %s --xf %s --output-img %s --interpolation linear " ...
%!                 "--default-value 0 --output-type float 2>&1"], shellarg (moving), ...
%!                shellarg ([prefix "_field.nii.gz"]), shellarg (out1));
%! [st, log] = system (cmd);
%! assert (st == 0, "plastimatch: %s", log);
%! W = niiread ([prefix "_warped.nii.gz"]);
%! Q = niiread (out1);
%! inside = r + uf >= 1.01 & r + uf <= m(1) - 0.01 & c + vf >= 1.01 & c + vf <= m(2) - 0.01 ...
%!          & s + wf >= 1.01 & s + wf <= m(3) - 0.01;
%! assert (max (abs (Q(inside) - W(inside))) < 1e-3 * max (W(:)));
%! % The affine file, applied by plastimatch with the fixed scan as
%! % reference, is the global motion: flowwarp of the motion A x - x.
%! [T, A] = affineread ([prefix "_affine.txt"], h);
%! assert (A(1:3, 1:3), R, 0.01);
%! out2 = fullfile (sdir, "pl-affine.nii");
%! cmd = sprintf (["plastimatch warp --input %s --xf %s --fixed %s --output-img %s --interpolation linear " ...
%!                 "--default-value 0 --output-type float 2>&1"], shellarg (moving), ...
%!                shellarg ([prefix "_affine.txt"]), shellarg (ch2), shellarg (out2));
%! [st, log] = system (cmd);
%! assert (st == 0, "plastimatch: %s", log);
%! P = A * [r(:) c(:) s(:) ones(numel (r), 1)]';
%! da = reshape (P(1, :), m) - r;  db = reshape (P(2, :), m) - c;  dc = reshape (P(3, :), m) - s;
%! P = [];
%! K = flowwarp (niiread (moving), da, db, dc);
%! Q = niiread (out2);
%! inside = r + da >= 1.01 & r + da <= m(1) - 0.01 & c + db >= 1.01 & c + db <= m(2) - 0.01 ...
%!          & s + dc >= 1.01 & s + dc <= m(3) - 0.01;
%! assert (size (Q), m);
%! assert (max (abs (Q(inside) - K(inside))) < 1e-3 * max (K(:)));
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
