% voxsample as Octave loads and calls it.

%!shared V
%! V = single (reshape (1:120, 4, 5, 6));

%!function out = at (V, y, x, z)
%!  out = voxsample (V, single (x), single (y), single (z));
%!endfunction

%!test
%! % Whole coordinates give the voxel; the extents give the last one.
%! assert (at (V, 1, 1, 1), single (1));
%! assert (at (V, 2, 3, 4), single (70));
%! assert (at (V, 4, 5, 6), single (120));

%!test
%! % Half-way blends, one axis at a time.
%! assert (at (V, 2.5, 3, 4), single (70.5));
%! assert (at (V, 2, 3.5, 4), single (72));
%! assert (at (V, 2, 3, 4.5), single (80));

%!test
%! % Outside, NaN and infinite coordinates give exactly 0.
%! below = single (1) - eps (single (0.5));
%! for c = {below, 0, -1, 4 + eps(single(4)), NaN, Inf, -Inf}
%!   assert (at (V, c{1}, 1, 1), single (0));
%! end
%! assert (at (V, 1, below, 1), single (0));
%! assert (at (V, 1, 1, 7), single (0));

%!test
%! % A whole Y does not read the next row; an Inf read at weight 0 gives NaN.
%! W = V;  W(3, 3, 4) = NaN;
%! assert (at (W, 2, 3, 4), single (70));
%! assert (isnan (at (W, 2.5, 3, 4)));
%! W = V;  W(2, 3, 4) = Inf;
%! assert (isnan (at (W, 2, 3, 4)));

%!test
%! % A volume with an empty extent gives zeros of X's shape.
%! out = voxsample (zeros (4, 0, 6, "single"), single (ones (2, 3)), single (ones (2, 3)), single (ones (2, 3)));
%! assert (out, zeros (2, 3, "single"));

%!test
%! % The result takes X's shape and class, for every shape.
%! for s = {[1 1], [1 5], [3 4], [2 3 4], [0 3], [2 2 2 3]}
%!   X = single (1 + 3 * rand (s{1}));
%!   out = voxsample (V, X, X, X);
%!   assert (class (out), "single");
%!   assert (size (out), s{1});
%! end

%!test
%! % With no output asked for, the result still comes back as ans.
%! voxsample (V, single (5), single (4), single (6));
%! assert (ans, single (120));

%!test
%! % Against interp3: within single rounding inside, exactly 0 outside.
%! rand ("seed", 3);
%! W = single (rand (6, 7, 5));
%! X = single (rand (400, 1) * 8);  Y = single (rand (400, 1) * 7);
%! Z = single (rand (400, 1) * 6);
%! X(1:40) = round (X(1:40));  Y(41:80) = 6;  Z(81:100) = 5;
%! out = voxsample (W, X, Y, Z);
%! ref = interp3 (double (W), double (X), double (Y), double (Z), "linear", 0);
%! inside = X >= 1 & X <= 7 & Y >= 1 & Y <= 6 & Z >= 1 & Z <= 5;
%! assert (nnz (inside) > 100 && nnz (! inside) > 100);
%! assert (double (out(inside)), ref(inside), 4 * eps ("single"));
%! assert (all (out(! inside) == 0) && all (ref(! inside) == 0));

%!test
%! % A 4-D volume is sampled in its first block; inputs stay as they were.
%! W = cat (4, V, NaN (4, 5, 6, "single"));
%! X = single ([1 2.5 5]);  Y = single ([1 3.25 4]);  Z = single ([1.5 2 6]);
%! assert (voxsample (W, X, Y, Z), voxsample (V, X, Y, Z));
%! assert (isequal (V, single (reshape (1:120, 4, 5, 6))));
%! assert (isequal ({X, Y, Z}, {single([1 2.5 5]), single([1 3.25 4]), single([1.5 2 6])}));

%!error <Trilinear requires four input arguments\.> voxsample (V, V, V)
%!error <Trilinear requires four input arguments\.> voxsample (V, V, V, V, V)
%!error <Trilinear requires four input arguments\.> [a, b] = voxsample (V, V, V)
%!error <One output argument required> [a, b] = voxsample (V, V, V, V)
%!error <Arguments must be of type single\.> voxsample (double (V), V, V, V)
%!error <Arguments must be of type single\.> voxsample (V, V, V, int8 (V))
%!error <Arguments must be of type single\.> voxsample (double (V(:,:,1)), V, V, V)
%!error <Input must be 3 dimensional> voxsample (V(:,:,1), V, V, V)
%!error <Input 3 \(Y\) must have at least as many elements as X\.> voxsample (V, V, V(1:5), V)
%!error <Input 4 \(Z\) must have at least as many elements as X\.> voxsample (V, V, V, single (1))
