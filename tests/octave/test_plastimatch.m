% plastimatch applies the fields flowwrite writes as flowwarp does. Run with
% requiretool ("plastimatch") first: CTest skips this suite where it is missing.

%!function [J, hdr, log] = plastimatch_warp (folder, moving, field, interpolation)
%!  % plastimatch warp --xf FIELD of the file MOVING; the output on the
%!  % field's grid, as niiread reads it.
%!  out = fullfile (folder, "warped.nii");
%!  command = sprintf (["plastimatch warp --input %s --xf %s --output-img %s " ...
%!                      "--interpolation %s --default-value 0 --output-type float 2>&1"], ...
%!                     shellarg (moving), shellarg (field), shellarg (out), interpolation);
%!  [status, log] = system (command);
%!  assert (status == 0, "%s\n%s", command, log);
%!  [J, hdr] = niiread (out);
%!  delete (out);
%!endfunction

%!shared folder, grids, n, I
%! folder = tempname ();
%! mkdir (folder);
%! % Grids with anisotropic voxels, an offset and flips (x, then x and z),
%! % the second also rotated about two axes.
%! t = 0.35;  q = -0.2;
%! R = [cos(t) -sin(t) 0; sin(t) cos(t) 0; 0 0 1] * [1 0 0; 0 cos(q) -sin(q); 0 sin(q) cos(q)];
%! grids = {[diag([-1.25 2 3]), [40; -31.5; 12.25]; 0 0 0 1], ...
%!          [R * diag([-0.9 1.6 -2.4]), [-12; 50.5; -8]; 0 0 0 1]};
%! n = [26 22 14];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! I = single (100 + 40 * sin (r / 3) .* cos (c / 4) + 30 * cos (s / 2 + r / 7) + 2 * c);

%!test
%! % Sign and axes first: a shift of two voxels along each axis, in turn,
%! % gives exactly I(x + 2 e_axis), as flowwarp does.
%! A = grids{1};
%! moving = fullfile (folder, "moving.nii");
%! field = fullfile (folder, "field.nii");
%! niiwrite (moving, I, struct ("affine", A));
%! for axis = 1:3
%!   d = {zeros(n), zeros(n), zeros(n)};
%!   d{axis}(:) = 2;
%!   flowwrite (field, d{:}, struct ("affine", A));
%!   [J, hdr] = plastimatch_warp (folder, moving, field, "linear");
%!   assert (size (J), n);
%!   assert (hdr.affine, A, 1e-4);
%!   K = flowwarp (I, d{:});
%!   idx = {1:n(1), 1:n(2), 1:n(3)};
%!   idx{axis} = 1:n(axis) - 2;
%!   assert (J(idx{:}), K(idx{:}), 1e-3);
%! end

%!test
%! % A smooth field of up to about 2.5 voxels on both grids: plastimatch's
%! % trilinear warp and flowwarp agree to float rounding wherever the point
%! % stays inside the volume (plastimatch treats the half voxel beyond the
%! % outer voxel centres as inside, flowwarp does not).
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! u = 1.8 * sin (pi * c / n(2)) .* cos (pi * s / (2 * n(3)));
%! v = -1.5 * cos (pi * r / n(1)) + 0.4 * s / n(3);
%! w = 0.9 * sin (pi * (r + c) / (n(1) + n(2)));
%! inside = r + u >= 1.01 & r + u <= n(1) - 0.01 & c + v >= 1.01 & c + v <= n(2) - 0.01 ...
%!          & s + w >= 1.01 & s + w <= n(3) - 0.01;
%! K = flowwarp (I, u, v, w);
%! range = max (I(:)) - min (I(:));
%! for g = 1:numel (grids)
%!   % (Names of their own: given x.nii.gz, ITK's NIfTI reader reads x.nii
%!   % instead where one is beside it.)
%!   moving = fullfile (folder, "smooth-moving.nii.gz");
%!   field = fullfile (folder, "smooth-field.nii.gz");
%!   niiwrite (moving, I, struct ("affine", grids{g}));
%!   flowwrite (field, u, v, w, struct ("affine", grids{g}));
%!   [J, hdr] = plastimatch_warp (folder, moving, field, "linear");
%!   assert (hdr.affine, grids{g}, 1e-4);
%!   err = max (abs (J(inside) - K(inside)));
%!   assert (err < 1e-4 * range, "grid %d: largest difference %g of a range of %g", g, err, range);
%!   assert (nnz (inside) > 0.6 * prod (n));
%! end

%!test
%! % A label map with nearest-neighbour warping: the same labels everywhere,
%! % the fill outside included (both take the half voxel beyond the outer
%! % centres as inside), but at the rare points that fall within float
%! % rounding of halfway between voxels.
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! L = uint8 (1 + mod (floor (r / 3) + 2 * floor (c / 4) + 3 * floor (s / 2), 7));
%! u = 1.3 * sin (pi * c / n(2));  v = 0.7 * cos (pi * s / n(3));  w = -0.6 * sin (pi * r / n(1));
%! inside = true (n);
%! K = flowwarp (L, u, v, w, "nearest");
%! assert (nnz (K == 0) > 100);
%! A = grids{2};
%! niiwrite (fullfile (folder, "labels.nii"), L, struct ("affine", A));
%! flowwrite (fullfile (folder, "labels-field.nii"), u, v, w, struct ("affine", A));
%! J = plastimatch_warp (folder, fullfile (folder, "labels.nii"), ...
%!                       fullfile (folder, "labels-field.nii"), "nn");
%! differ = mean (J(inside) != double (K(inside)));
%! assert (differ < 1e-3, "%.2g%% of the labels differ", 100 * differ);

%!test
%! confirm_recursive_rmdir (false, "local");
%! rmdir (folder, "s");
