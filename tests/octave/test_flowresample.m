% flowresample against nibabel's resample_from_to on an oblique grid, and
% its own rules: the map through both affines, 'nearest' for labels, the
% fill outside, 4-D, errors. Run with requiretool ("nibabel") first.

%!shared n, V, hdr, ref
%! n = [40 44 30];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! V = single (10 * smoothtexture (r, c, s) + 0.2 * r);
%! hdr = struct ("affine", [diag([1.2 0.9 2]), [-20; -18; -25]; 0 0 0 1], "dim", n);
%! % The target: rotated by 20 degrees about an oblique axis, voxels of
%! % 1.5 x 1.1 x 1.7 mm, its own extents and offset.
%! t = 20 * pi / 180;
%! k = [0.3; 1; 0.6] / norm ([0.3; 1; 0.6]);
%! K = [0 -k(3) k(2); k(3) 0 -k(1); -k(2) k(1) 0];
%! R = cos (t) * eye (3) + sin (t) * K + (1 - cos (t)) * (k * k');
%! ref = struct ("affine", [R * diag([1.5 1.1 1.7]), [-17; -22; -12]; 0 0 0 1], "dim", [33 37 29]);

%!test
%! % Trilinear: nibabel's result (scipy's order-1 spline) where both are well
%! % inside, within 0.1% of its range; the grids as nibabel reads them.
%! work = tempname ();
%! mkdir (work);
%! unwind_protect
%!   niiwrite (fullfile (work, "source.nii"), V, hdr);
%!   niiwrite (fullfile (work, "grid.nii"), zeros (ref.dim, "single"), ref);
%!   [V1, h1] = niiread (fullfile (work, "source.nii"));
%!   [~, r1] = niiread (fullfile (work, "grid.nii"));
%!   script = fullfile (fileparts (which ("requiretool")), "nibabel_resample.py");
%!   out = fullfile (work, "nibabel.nii");
%!   [status, text] = system (sprintf ("%s %s %s %s %s %s", shellarg (python3 ()), shellarg (script), ...
%!                                     shellarg (fullfile (work, "source.nii")), shellarg (out), ...
%!                                     sprintf ("%d ", r1.dim), sprintf ("%.17g ", r1.affine')));
%!   assert (status == 0, "nibabel_resample.py: %s", text);
%!   N = niiread (out);
%!   W = flowresample (V1, h1, r1);
%!   assert (class (W), "single");
%!   assert (size (W), r1.dim);
%!   % Where the point is a voxel or more inside V on every axis.
%!   [a, b, e] = ndgrid (0:r1.dim(1) - 1, 0:r1.dim(2) - 1, 0:r1.dim(3) - 1);
%!   P = h1.affine \ r1.affine * [a(:), b(:), e(:), ones(numel (a), 1)]';
%!   inside = all (P(1:3, :) >= 1 & P(1:3, :) <= n' - 2, 1)';
%!   assert (nnz (inside) > 0.3 * numel (W));
%!   scale = max (N(inside)) - min (N(inside));
%!   worst = max (abs (double (W(inside)) - double (N(inside)))) / scale;
%!   printf ("against nibabel: largest difference %.2e of the range over %d voxels\n", ...
%!           worst, nnz (inside));
%!   assert (worst < 1e-3);
%!   % Points outside V give 0.
%!   outside = any (P(1:3, :) < -0.01 | P(1:3, :) > n' - 0.99, 1)';
%!   assert (nnz (outside) > 0 && all (W(outside) == 0));
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (work, "s");
%! end_unwind_protect

%!test
%! % The same grid gives V back; a grid of half the voxel size at the same
%! % origin samples halfway; 'nearest' keeps the class and only V's values;
%! % each volume of a series goes the same way.
%! assert (flowresample (V, hdr, hdr), V);
%! fine = struct ("affine", hdr.affine * diag ([0.5 0.5 0.5 1]), "dim", 2 * n - 1);
%! W = flowresample (V, hdr, fine);
%! assert (W(1:2:end, 1:2:end, 1:2:end), V);
%! assert (W(2:2:end, 1:2:end, 1:2:end), (V(1:end-1, :, :) + V(2:end, :, :)) / 2, 1e-5);
%! L = uint16 (mod (round (V), 7));
%! for cls = {"uint16", "int8", "logical", "double"}
%!   Lc = cast (L, cls{1});
%!   J = flowresample (Lc, hdr, fine, "nearest");
%!   assert (class (J), cls{1});
%!   assert (J(1:2:end, 1:2:end, 1:2:end), Lc);
%!   assert (J(2:2:end, 2:2:end, 2:2:end), Lc(2:end, 2:end, 2:end));   % halfway rounds up
%! end
%! shifted = struct ("affine", hdr.affine * [eye(4, 3), [3; -2; 1; 1]], "dim", n);
%! J = flowresample (L, hdr, shifted, "nearest");
%! assert (J(1:end-3, 3:end, 1:end-1), L(4:end, 1:end-2, 2:end));
%! assert (all (J(end-2:end, :, :)(:) == 0) && all (J(:, 1:2, :)(:) == 0));
%! W = flowresample (cat (4, V, 2 * V), hdr, fine);
%! assert (size (W), [2 * n - 1, 2]);
%! assert (W(:, :, :, 2), 2 * W(:, :, :, 1), 1e-4);

%!test
%! % Grids far apart, whose map has entries beyond 1e9: one 1e10 mm away
%! % gives zeros, as 'nearest' does; tiny voxels (1e-10 mm) seen from 1 mm
%! % ones put only the first target voxel inside V; a volume of one slice
%! % too. Both methods, every frame.
%! away = struct ("affine", [eye(3), [1e10; 0; 0]; 0 0 0 1], "dim", [5 6 7]);
%! tiny = struct ("affine", diag ([1e-10 1e-10 1e-10 1]));
%! unit = struct ("affine", eye (4), "dim", [3 4 2]);
%! for method = {"linear", "nearest"}
%!   W = flowresample (cat (4, V, V), hdr, away, method{1});
%!   assert (size (W), [5 6 7 2]);
%!   assert (all (W(:) == 0), method{1});
%!   for S = {V, V(:, :, 1)}
%!     [W, inside] = flowresample (S{1}, tiny, unit, method{1});
%!     want = zeros (3, 4, 2, class (S{1}));
%!     want(1) = S{1}(1);
%!     assert (isequal (W, want), "%s, %d-D", method{1}, ndims (S{1}));
%!     assert (isequal (inside, reshape ((1:24) == 1, 3, 4, 2)), "%s, %d-D", method{1}, ndims (S{1}));
%!   end
%! end

%!test
%! % inside: the target voxels that sample V, where W holds V's values and
%! % not the fill. With V above 0 everywhere, exactly where W is above 0, on
%! % the oblique grid (some in, some out), for both methods; one for a
%! % series.
%! P = V - min (V(:)) + 1;
%! for method = {"linear", "nearest"}
%!   [W, inside] = flowresample (cat (4, P, 2 * P), hdr, ref, method{1});
%!   assert (islogical (inside) && isequal (size (inside), ref.dim), method{1});
%!   assert (isequal (inside, W(:, :, :, 1) > 0, W(:, :, :, 2) > 0), method{1});
%!   assert (any (inside(:)) && ! all (inside(:)), method{1});
%! end

%!test
%! % Bad inputs: their identifiers.
%! cases = {{{V}, hdr, ref},                               "flowresample:class";
%!          {V + 1i, hdr, ref},                            "flowresample:complex";
%!          {[], hdr, ref},                                "flowresample:empty";
%!          {V, rmfield(hdr, "affine"), ref},              "flowresample:header";
%!          {V, setfield(hdr, "affine", eye (3)), ref},    "flowresample:header";
%!          {V, setfield(hdr, "affine", zeros (4)), ref},  "flowresample:header";
%!          {V, hdr, setfield(ref, "affine", NaN (4))},    "flowresample:header";
%!          {V, setfield(hdr, "affine", [hdr.affine(1:3, :); 0 0 0 0]), ref},   "flowresample:header";
%!          {V, setfield(hdr, "affine", [hdr.affine(1:3, :); 0 0 0.5 1]), ref}, "flowresample:header";
%!          {V, hdr, setfield(ref, "affine", [ref.affine(1:3, :); 0 0 0 2])},   "flowresample:header";
%!          {V, setfield(hdr, "affine", diag([1e-200 1e-200 1e-200 1])), setfield(ref, "affine", diag([1e200 1e200 1e200 1]))}, "flowresample:header";
%!          {V, hdr, rmfield(ref, "dim")},                 "flowresample:header";
%!          {V, hdr, setfield(ref, "dim", [3 0 2])},       "flowresample:header";
%!          {V, hdr, setfield(ref, "dim", [2^25 1 1])},    "flowresample:size";
%!          {V, hdr, ref, "cubic"},                        "flowresample:method"};
%! for k = 1:rows (cases)
%!   try
%!     flowresample (cases{k, 1}{:});
%!     error ("case %d: no error", k);
%!   catch err
%!     assert (strcmp (err.identifier, cases{k, 2}), "case %d: %s", k, err.message);
%!   end
%! end
