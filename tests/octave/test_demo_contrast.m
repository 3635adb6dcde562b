% examples/demo_contrast.m: the ch2 head as a T1 and a T2-like scan, moved
% and registered by flow3d's defaults. 'auto' takes 'structure' and finds
% the motion; without mricron-data the demo says so in one line.

%!test
%! % Without mricron-data (mricrondata here finds nothing): one line, and
%! % nothing drawn.
%! skippeddemo ("demo_contrast", @(folder) {"figures", folder});

%!test
%! % The whole run. No motion is 6 mm off on average; the estimate is within
%! % a tenth of that over the head (0.15 mm measured, 95th percentile 0.35)
%! % and a twentieth in the brain (0.11), and the atlas carried back
%! % overlaps its regions again (Dice 0.986).
%! if (! exist ("/usr/share/mricron/templates/ch2.nii.gz", "file"))
%!   return
%! end
%! figures = tempname ();
%! mkdir (figures);
%! unwind_protect
%!   out = evalc ("r = demo_contrast ('figures', figures, 'flow', {'threads', 2});");
%!   assert (r.intensity, "structure");
%!   assert (! isempty (strfind (out, "intensity 'auto' took 'structure'")), "%s", out);
%!   assert (numel (regexp (out, '\nlevel [1-6]/6 ', "match")), 6);
%!   assert (r.none.mean > 5 && r.none.above2 > 0.99, "no motion: %g mm", r.none.mean);
%!   assert (r.error.mean < 0.6 && r.error.p95 < 2.5, "head: %g mm, p95 %g mm", r.error.mean, r.error.p95);
%!   assert (r.brain.mean < 0.3 && r.brain.above2 < 0.01, "brain: %g mm, %g above 2 mm", ...
%!           r.brain.mean, r.brain.above2);
%!   assert (r.dice.before < 0.7 && r.dice.after > 0.97, "Dice %g before, %g after", r.dice.before, ...
%!           r.dice.after);
%!   img = imread (r.figure);
%!   assert (size (img, 3), 3);
%!   assert (size (img, 2) > 1000 && size (img, 1) > 500);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (figures, "s");
%! end_unwind_protect

%!error <validation of VOXEL> demo_contrast ("voxel", 0.5)
%!error <mricrondata: no ch2.nii.gz in> demo_contrast ("folder", tempdir ())
