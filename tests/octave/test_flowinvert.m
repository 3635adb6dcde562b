% flowinvert: the inverse of a large field composed with it both ways, the
% border rule, folding, the same bits for any thread count, and its errors.

%!shared n, r, c, s, u, v, w, inner
%! % A head-like motion on 60x70x50 voxels: a rotation of 10 degrees about
%! % the centre, a shift of a few voxels and a smooth field on top.
%! n = [60 70 50];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! t = 10 * pi / 180;
%! k = [1; 2; 0.5] / norm ([1; 2; 0.5]);          % about an oblique axis
%! K = [0 -k(3) k(2); k(3) 0 -k(1); -k(2) k(1) 0];
%! R = cos (t) * eye (3) + sin (t) * K + (1 - cos (t)) * (k * k');
%! X = [r(:), c(:), s(:)]' - (n' + 1) / 2;
%! D = R * X - X;
%! u = reshape (D(1, :), n) + 2.5 + 1.5 * sin (c / 11) .* cos (s / 9);
%! v = reshape (D(2, :), n) - 1.5 + 1.2 * cos (r / 10);
%! w = reshape (D(3, :), n) + 1 + sin (r / 13 + c / 17);
%! % Points at least 3 voxels inside the volume.
%! inner = @(a, b, e) a >= 4 & a <= n(1) - 3 & b >= 4 & b <= n(2) - 3 & e >= 4 & e <= n(3) - 3;

%!test
%! % Composed with the field either way, the inverse gives the identity
%! % where both are defined: e(y) + d(y + e(y)) and d(x) + e(x + d(x)).
%! [ui, vi, wi, info] = flowinvert (u, v, w);
%! assert (class (ui), "single");
%! assert (info.converged && info.iterations < 20 && info.change <= 1e-3);
%! gap = @(a, b, c3, p, q, z) sqrt ((flowwarp (a, p, q, z) + p).^2 + ...
%!                                  (flowwarp (b, p, q, z) + q).^2 + (flowwarp (c3, p, q, z) + z).^2);
%! both = {gap(u, v, w, ui, vi, wi), inner(r, c, s) & inner(r + ui, c + vi, s + wi);
%!         gap(ui, vi, wi, u, v, w), inner(r, c, s) & inner(r + u, c + v, s + w)};
%! for k = 1:2
%!   e = sort (double (both{k, 1}(both{k, 2})));
%!   assert (numel (e) > 0.4 * prod (n));
%!   printf ("composition %d: mean %.5f, 99th percentile %.5f voxels over %d voxels\n", ...
%!           k, mean (e), e(ceil (0.99 * end)), numel (e));
%!   assert (mean (e) < 0.005 && e(ceil (0.99 * end)) < 0.05);
%! end

%!test
%! % The same bits for any thread count.
%! [U, V, W, info] = flowinvert (u, v, w, "threads", 1, "tolerance", 0, "iterations", 6);
%! assert (info.iterations, 6);
%! bits = @(x) typecast (x(:), "uint32");
%! for threads = [2 7 0]
%!   [U2, V2, W2, info2] = flowinvert (u, v, w, "threads", threads, "tolerance", 0, "iterations", 6);
%!   assert (isequal (bits (U2), bits (U)) && isequal (bits (V2), bits (V)) && ...
%!           isequal (bits (W2), bits (W)) && isequal (info2, info), "%d threads", threads);
%! end

%!test
%! % The identity's inverse is exactly zero, after one iteration; a uniform
%! % shift (3-D and one slice) inverts to minus itself everywhere, the border
%! % included, where y + e(y) leaves the volume and d is continued by its
%! % border values.
%! z = zeros (n);
%! [a, b, e, info] = flowinvert (z, z, z);
%! assert (isequal (a, b, e, zeros (n, "single")) && info.iterations == 1 && info.change == 0);
%! for m = {n, n(1:2)}
%!   o = ones (m{1});
%!   [a, b, e] = flowinvert (2.5 * o, -1.25 * o, 0.75 * o * (numel (m{1}) == 3));
%!   assert (size (a), m{1});
%!   assert ({a, b, e}, {-2.5 * o, 1.25 * o, -0.75 * o * (numel (m{1}) == 3)}, 1e-6);
%! end

%!warning <did not settle> flowinvert (3 * sin (r / 1.5), 0 * r, 0 * r);
%!test
%! % Where the field folds the iteration does not settle: the last iterate,
%! % finite, and the warning.
%! warning ("off", "flowinvert:converge", "local");
%! [a, ~, ~, info] = flowinvert (3 * sin (r / 1.5), 0 * r, 0 * r, "iterations", 7);
%! assert (! info.converged && info.iterations == 7 && info.change > 1e-3);
%! assert (all (isfinite (a(:))));

%!test
%! % Bad inputs: their identifiers, before any work.
%! z = zeros (4, 5, 3);
%! cases = {{{z}, z, z},                           "flowinvert:class";
%!          {z, z, true(size (z))},                "flowinvert:class";
%!          {z + 1i, z, z},                        "flowinvert:complex";
%!          {[], z, z},                            "flowinvert:empty";
%!          {z, z(:, :, 1:2), z},                  "flowinvert:size";
%!          {z, z, setfield(z, {2}, NaN)},         "flowinvert:finite";
%!          {setfield(z, {3}, 1e39), z, z},        "flowinvert:finite";   % Inf in single
%!          {z, z, setfield(z, {3}, -4e38)},       "flowinvert:finite";
%!          {z(:, :, 1), z(:, :, 1), z(:, :, 1) + 0.5}, "flowinvert:size"; % one slice moves in it
%!          {z, z, z, "iterations", 1001},         "flowinvert:value";
%!          {z, z, z, "tolerance"},                "flowinvert:option";
%!          {z, z, z, "steps", 3},                 "flowinvert:option";
%!          {z, z, z, 3, 3},                       "flowinvert:option";
%!          {z, z, z, "tolerance", -1},            "flowinvert:value";
%!          {z, z, z, "tolerance", NaN},           "flowinvert:value";
%!          {z, z, z, "iterations", 0},            "flowinvert:value";
%!          {z, z, z, "iterations", 2.5},          "flowinvert:value";
%!          {z, z, z, "threads", 1025},            "flowinvert:value";
%!          {z, z, z, "threads", [1 2]},           "flowinvert:value"};
%! for k = 1:rows (cases)
%!   try
%!     flowinvert (cases{k, 1}{:});
%!     error ("case %d: no error", k);
%!   catch err
%!     assert (strcmp (err.identifier, cases{k, 2}), "case %d: %s", k, err.message);
%!   end
%! end
