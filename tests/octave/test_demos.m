% examples/demos.sh, the demos of ./dev.sh run, as a new user runs them: an
% Octave started by the script on an account whose home is empty. The run
% ends clean (no line that begins with "error:", status 0), writes nothing
% into the home, and prints and writes what the demos claim.

%!test
%! here = fileparts (which ("demos"));
%! toolbox = fileparts (which ("voxsample"));
%! work = tempname ();
%! home = fullfile (work, "home");
%! tmp = fullfile (work, "tmp");
%! figures = fullfile (work, "figures");
%! mkdir (home);  mkdir (tmp);
%! command = sprintf ("HOME=%s TMPDIR=%s OCTAVE=%s %s %s %s 2>&1", shellarg (home), shellarg (tmp), ...
%!                    shellarg (fullfile (OCTAVE_HOME (), "bin", "octave-cli")), ...
%!                    shellarg (fullfile (here, "demos.sh")), shellarg (toolbox), shellarg (figures));
%! unwind_protect
%!   [status, out] = system (command);
%!   assert (status == 0, "status %d:\n%s", status, out);
%!   assert (isempty (regexp (out, '(^|\n)error:', "once")), "an error: line in:\n%s", out);
%!   left = dir (home);
%!   assert (isequal (sort ({left.name}), {".", ".."}), "written into the home: %s", ...
%!           strjoin ({left.name}, ", "));
%!   % The nibabel demos ran, with their figures, whatever became of the head.
%!   assert (! isempty (strfind (out, "anatomical.nii, 33x41x25")), "%s", out);
%!   assert (! isempty (regexp (out, '19 frames in [0-9.]+ s', "once")), "%s", out);
%!   for name = {"demo_mri.png", "demo_mri_frames.png", "demo_series.png"}
%!     assert (exist (fullfile (figures, name{1}), "file") == 2, name{1});
%!   end
%!   if (! isempty (strfind (out, "demo_head: skipped")))
%!     % Without mricron-data: one line each, then the other demos.
%!     assert (numel (regexp (out, '(^|\n)demo_head', "match")), 1);
%!     assert (numel (regexp (out, '(^|\n)demo_contrast', "match")), 1);
%!     assert (! isempty (strfind (out, "demo_contrast: skipped")));
%!     assert (isempty (strfind (out, "ch2.nii.gz")));
%!     return
%!   end
%!   % The two contrasts after the whole head (their own test checks more).
%!   at = strfind (out, "\ndemo_head: ");
%!   assert (numel (at) == 1, "%s", out);
%!   contrast = out(at:end);
%!   out = out(1:at);
%!   assert (! isempty (strfind (contrast, "intensity 'auto' took 'structure'")), "%s", contrast);
%!   assert (exist (fullfile (figures, "demo_contrast.png"), "file") == 2);
%!   % The whole head: a line per level as flow3d runs, then the summary.
%!   assert (numel (regexp (out, '\nlevel [1-6]/6 ', "match")), 6);
%!   t = regexp (out, ['end-point error in the head: mean ([0-9.]+) mm, 95th percentile ' ...
%!                     '([0-9.]+) mm, ([0-9.]+)% above 2 mm'], "tokens", "once");
%!   assert (numel (t) == 3, "%s", out);
%!   e = str2double (t);
%!   assert (e(1) < 0.5 && e(2) < 1.5 && e(3) < 3, "end-point error %g %g %g", e);
%!   t = regexp (out, "mean Dice of the 116 regions ([0-9.]+) before, ([0-9.]+) after", ...
%!               "tokens", "once");
%!   d = str2double (t);
%!   assert (d(1) < 0.8 && d(2) > 0.95, "Dice %g before, %g after", d);
%!   % Each named region loses volume, and the field finds between half and
%!   % 1.2 times the loss put in; the untouched regions change by under 1%.
%!   t = regexp (out, '(Hippocampus_[LR]) +put in +([-+0-9.]+)%, measured +([-+0-9.]+)%', "tokens");
%!   assert (numel (t) == 2, "%s", out);
%!   for k = 1:2
%!     v = str2double (t{k}(2:3));
%!     assert (v(1) < -3 && v(2) < 0.5 * v(1) && v(2) > 1.2 * v(1), "%s: %g, %g", t{k}{1}, v);
%!   end
%!   t = regexp (out, 'untouched regions .*?\|change\| ([0-9.]+)% on average', "tokens", "once");
%!   assert (str2double (t{1}) < 1, "%s", out);
%!   assert (! isempty (strfind (out, "folding: 0.000% of voxels")), "%s", out);
%!   % The field, where the summary says, on ch2's grid; the figure.
%!   field = fullfile (tmp, "demo_head_field.nii");
%!   assert (! isempty (strfind (out, ["field: " field])), "%s", out);
%!   [u, v, w, hdr] = flowread (field);
%!   [~, ch2] = niiread (mricrondata ("ch2.nii.gz"));
%!   assert ({size(u), hdr.affine}, {[181 217 181], ch2.affine});
%!   m = sqrt (u.^2 + v.^2 + w.^2);
%!   assert (max (m(:)) > 5 && max (m(:)) < 20);
%!   img = imread (fullfile (figures, "demo_head.png"));
%!   assert (size (img, 3), 3);
%!   assert (size (img, 2) > 1200 && size (img, 1) > 550);
%!   assert (numel (unique (img(:))) > 200);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   if (exist (work, "dir"))
%!     rmdir (work, "s");
%!   end
%! end_unwind_protect
