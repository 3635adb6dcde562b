% examples/demo_mri.m as a user runs it: what it prints, what it claims, the figure.

%!test
%! folder = tempname ();
%! unwind_protect
%!   out = evalc ("r = demo_mri ('figures', folder);");
%!   % The known displacement: the printed mean error is below the level the
%!   % demo claims in its help, its output and the README.
%!   t = regexp (out, ['end-point error in the interior: mean ([0-9.]+), median ([0-9.]+) ' ...
%!                     'voxels \(claimed: mean below ([0-9.]+)\)'], "tokens", "once");
%!   assert (numel (t) == 3, "no end-point error line in:\n%s", out);
%!   printed = str2double (t(:))';
%!   assert (printed(3), 0.25);
%!   assert (printed(1) < printed(3), "mean end-point error %g", printed(1));
%!   assert (printed(1:2), [r.synthetic.meanError, r.synthetic.medianError], 5e-4);
%!
%!   % The real pair: warping frame 2 onto frame 1 brings it closer.
%!   t = regexp (out, "in the head: ([0-9.]+) before, ([0-9.]+) after", "tokens", "once");
%!   assert (numel (t) == 2, "no difference line in:\n%s", out);
%!   assert (str2double (t(:))', [r.frames.before, r.frames.after], 5e-3);
%!   assert (r.frames.after < r.frames.before);
%!   % Frames of a still subject, 2 s apart: well under a voxel.
%!   t = regexp (out, "in the head: mean ([0-9.]+), largest ([0-9.]+) voxels", "tokens", "once");
%!   assert (numel (t) == 2, "no displacement line in:\n%s", out);
%!   assert (str2double (t(:))', [r.frames.meanLength, r.frames.largestLength], 5e-4);
%!   assert (r.frames.largestLength < 1);
%!
%!   % The figure: a PNG of the drawn size, with something in it.
%!   assert (r.figure, fullfile (folder, "demo_mri.png"));
%!   assert (! isempty (strfind (out, ["figure: " r.figure])));
%!   img = imread (r.figure);
%!   assert ({class(img), size(img)}, {"uint8", [310 800 3]});
%!   assert (numel (unique (img(:))) > 100);
%! unwind_protect_cleanup
%!   if (exist (fullfile (folder, "demo_mri.png"), "file"))
%!     delete (fullfile (folder, "demo_mri.png"));
%!   end
%!   if (exist (folder, "dir"))
%!     rmdir (folder);
%!   end
%! end_unwind_protect

%!test
%! % Without a figures folder nothing is drawn; the flow options reach flow3d.
%! out = evalc ("r = demo_mri ('figures', '', 'flow', {'levels', 1, 'warps', 1});");
%! assert (isempty (strfind (out, "figure:")));
%! assert (r.figure, "");
%! assert (r.synthetic.meanError > 0.25);

%!error <validation of AMPLITUDE> demo_mri ("amplitude", -1)
%!error <nibabeldata: no anatomical.nii in> demo_mri ("folder", tempdir ())
