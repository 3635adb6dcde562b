% examples/demo_mri.m as a user runs it: what it prints, what it claims, the figure.

%!test
%! folder = tempname ();
%! field = [tempname() ".nii.gz"];
%! unwind_protect
%!   out = evalc ("r = demo_mri ('figures', folder, 'field', field);");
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
%!   % The label maps carried with flowwarp (nearest): the known displacement
%!   % undone brings the tissue mask far closer; the real frames hardly move.
%!   % Neither field folds.
%!   t = regexp (out, "mask carried .*?: Dice with the fixed volume's ([0-9.]+) before, ([0-9.]+) after", ...
%!               "tokens");
%!   assert (numel (t) == 2, "no Dice lines in:\n%s", out);
%!   for k = 1:2
%!     c = {r.synthetic.labels, r.frames.labels}{k};
%!     assert (str2double (t{k}), [c.diceBefore, c.diceAfter], 5e-4);
%!     assert (c.folding, 0);
%!     assert (c.jacobian(1) > 0 && c.jacobian(2) < 2);
%!   end
%!   assert (r.synthetic.labels.diceAfter > 0.95 && r.synthetic.labels.diceBefore < 0.9);
%!   assert (r.frames.labels.diceAfter > 0.99);
%!   assert (numel (strfind (out, "folding: 0.00% of voxels")), 2);
%!   % Case 1's field, as a NIfTI displacement field on the scan's grid.
%!   assert (r.field, field);
%!   assert (! isempty (strfind (out, ["field: " field])));
%!   [u, v, w, hdr] = flowread (field);
%!   [~, scan] = niiread (nibabeldata ("anatomical.nii"));
%!   assert ({size(u), hdr.affine}, {[33 41 25], scan.affine});
%!   m = sqrt (u.^2 + v.^2 + w.^2);
%!   assert (max (m(:)) > 1 && max (m(:)) < 3);
%!
%!   % The figures (flowshow's, one a case): PNGs with something in them,
%!   % the slices at their lengths in mm (the frames' volume is the wider).
%!   assert (r.figures, {fullfile(folder, "demo_mri.png"), fullfile(folder, "demo_mri_frames.png")});
%!   assert (r.figure, r.figures{1});
%!   widths = [0 0];
%!   for k = 1:2
%!     assert (! isempty (strfind (out, ["figure: " r.figures{k}])));
%!     img = imread (r.figures{k});
%!     assert (class (img), "uint8");
%!     assert (numel (unique (img(:))) > 100);
%!     widths(k) = columns (img);
%!   end
%!   assert (widths(2) > widths(1));
%! unwind_protect_cleanup
%!   if (exist (field, "file"))
%!     delete (field);
%!   end
%!   for name = {"demo_mri.png", "demo_mri_frames.png"}
%!     if (exist (fullfile (folder, name{1}), "file"))
%!       delete (fullfile (folder, name{1}));
%!     end
%!   end
%!   if (exist (folder, "dir"))
%!     rmdir (folder);
%!   end
%! end_unwind_protect

%!test
%! % Without a figures folder nothing is drawn; the flow options reach flow3d.
%! out = evalc ("r = demo_mri ('figures', '', 'field', '', 'flow', {'levels', 1, 'warps', 1});");
%! assert (isempty (strfind (out, "figure:")) && isempty (strfind (out, "field:")));
%! assert ({r.figure, r.field}, {"", ""});
%! assert (r.synthetic.meanError > 0.25);

%!error <validation of AMPLITUDE> demo_mri ("amplitude", -1)
%!error <nibabeldata: no anatomical.nii in> demo_mri ("folder", tempdir ())
