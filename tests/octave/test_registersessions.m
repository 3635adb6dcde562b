% examples/registersessions.m on two small sessions made from nibabel's
% anatomical.nii: a known shift of one voxel and a label map moved with it.

%!test
%! [A, hdr] = niiread (nibabeldata ("anatomical.nii"));
%! % Voxels of 1 mm (the scan's own are not; flow3d takes the voxel size
%! % of other scans with its option 'spacing').
%! hdr.affine(1:3, 1:3) = hdr.affine(1:3, 1:3) ./ sqrt (sum (hdr.affine(1:3, 1:3).^2, 1));
%! I1 = single (A);
%! I2 = circshift (I1, [1 0 0]);                  % I2(r + 1) = I1(r): u = 1
%! L1 = uint8 (I1 > 0.4 * max (I1(:))) + uint8 (I1 > 0.7 * max (I1(:)));
%! L2 = circshift (L1, [1 0 0]);
%! work = tempname ();
%! mkdir (work);
%! out = fullfile (work, "out put");
%! unwind_protect
%!   niiwrite (fullfile (work, "fixed.nii"), I1, hdr);
%!   niiwrite (fullfile (work, "moving.nii.gz"), I2, hdr);
%!   niiwrite (fullfile (work, "labels.nii"), L2, hdr);
%!   names = fullfile (work, "names.txt");
%!   fid = fopen (names, "w");  fprintf (fid, "1 tissue\n2 bright\n");  fclose (fid);
%!   text = evalc (["r = registersessions (fullfile (work, 'fixed.nii'), fullfile (work, 'moving.nii.gz'), " ...
%!                  "fullfile (work, 'labels.nii'), 'output', out, 'names', names);"]);
%!   % A line per level, the summary, the regions by name.
%!   assert (numel (regexp (text, '(^|\n)level [0-9]/', "match")) >= 2);
%!   assert (! isempty (strfind (text, "folding: 0.000% of voxels")));
%!   assert ({r.regions.name}, {"tissue", "bright"});
%!   assert ([r.regions.value], [1 2]);
%!   % The files: the field (about one voxel along the rows), the warped
%!   % scan, the labels carried back onto the fixed scan, the table.
%!   [u, v, w, fh] = flowread (r.files.field);
%!   assert (fh.affine, hdr.affine);
%!   inner = {5:29, 5:37, 4:22};
%!   assert (median (u(inner{:})(:)), 1, 0.1);
%!   assert (median (abs (v(inner{:})(:))) < 0.1);
%!   W = niiread (r.files.warped);
%!   assert (mean (abs (W(inner{:})(:) - I1(inner{:})(:))) < 0.25 * mean (abs (I2(inner{:})(:) - I1(inner{:})(:))));
%!   C = niiread (r.files.labels);
%!   assert (class (C), "uint16");
%!   assert (mean (C(inner{:})(:) == L1(inner{:})(:)) > 0.97);
%!   D = niiread (r.files.jacobian);
%!   assert (size (D), size (I1));
%!   t = fileread (r.files.regions);
%!   lines = strsplit (strtrim (t), "\n");
%!   assert (lines{1}, "value\tname\tvoxels\tdeterminant\tchange_percent");
%!   assert (numel (lines), 3);
%!   assert (strncmp (lines{2}, "1\ttissue\t", 9));
%!   assert ([r.regions.voxels], [nnz(C == 1), nnz(C == 2)]);
%!   assert (abs ([r.regions.change]) < 3);
%!   img = imread (r.files.figure);
%!   assert (size (img, 3), 3);
%!   listed = dir (out);
%!   assert (sort ({listed(! [listed.isdir]).name}), ...
%!           sort ({"field.nii.gz", "warped.nii.gz", "jacobian.nii.gz", "labels.nii.gz", ...
%!                  "regions.tsv", "registered.png"}));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (work, "s");
%! end_unwind_protect

%!test
%! % A moving session on another grid (voxels of 1.2 mm, an offset, other
%! % extents) and labels on that grid: both come onto the fixed grid first,
%! % and the shift of one voxel along the rows is found there (the two
%! % resamplings blur the moving scan; 'auto' takes 'structure', median
%! % |v| 0.165 and |w| 0.141, a mean error of 0.304 voxels, 'local' 0.307).
%! [A, hdr] = niiread (nibabeldata ("anatomical.nii"));
%! hdr.affine(1:3, 1:3) = hdr.affine(1:3, 1:3) ./ sqrt (sum (hdr.affine(1:3, 1:3).^2, 1));
%! I1 = single (A);
%! I2 = circshift (I1, [1 0 0]);
%! L1 = uint8 (I1 > 0.4 * max (I1(:)));
%! other = struct ("affine", hdr.affine * [diag([1.2 1.2 1.2]), [-0.4; 0.3; 0.5]; 0 0 0 1], ...
%!                 "dim", ceil (size (I1) / 1.2) + 1);
%! work = tempname ();
%! mkdir (work);
%! unwind_protect
%!   niiwrite (fullfile (work, "fixed.nii"), I1, hdr);
%!   niiwrite (fullfile (work, "moving.nii"), flowresample (I2, hdr, other), other);
%!   niiwrite (fullfile (work, "labels.nii"), flowresample (circshift (L1, [1 0 0]), hdr, other, "nearest"), other);
%!   text = evalc (["r = registersessions (fullfile (work, 'fixed.nii'), fullfile (work, 'moving.nii'), " ...
%!                  "fullfile (work, 'labels.nii'), 'output', fullfile (work, 'out'), 'figure', false);"]);
%!   assert (! isempty (strfind (text, "resampled onto the grid of")));
%!   [u, v, w, fh] = flowread (r.files.field);
%!   assert (fh.affine, hdr.affine);
%!   inner = {5:29, 5:37, 4:22};
%!   assert (median (u(inner{:})(:)), 1, 0.15);
%!   assert (median (abs (v(inner{:})(:))) < 0.2 && median (abs (w(inner{:})(:))) < 0.2);
%!   assert (size (niiread (r.files.warped)), size (I1));
%!   C = niiread (r.files.labels);
%!   assert (size (C), size (I1));
%!   assert (mean (C(inner{:})(:) == L1(inner{:})(:)) > 0.9);
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (work, "s");
%! end_unwind_protect

%!error id=registersessions:volume registersessions (nibabeldata ("anatomical.nii"), nibabeldata ("example4d.nii.gz"), "", "figure", false)
