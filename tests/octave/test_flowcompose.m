% flowcompose: two fields chained, against the composition done point by
% point, with a field's inverse, in slabs and in 2-D, and its checks.

%!function d = trilinear (D, p, m)
%!  % D (a field component on a grid of m) at the point p (1-based), each
%!  % coordinate kept within 1 and its extent, in double.
%!  p = min (max (p, 1), m);
%!  f = floor (p);  f = min (f, m - 1);  f = max (f, 1);
%!  t = p - f;
%!  d = 0;
%!  for corner = 0:7
%!    o = bitget (corner, 1:3);
%!    k = min (f + o, m);
%!    weight = prod (o .* t + (1 - o) .* (1 - t));
%!    d += weight * double (D(k(1), k(2), k(3)));
%!  end
%!endfunction

%!test
%! % A to B on a 17x13x11 grid, B to C on a grid of other extents: the sum
%! % d1(x) + d2(x + d1(x)), taken point by point in double, at every voxel
%! % (points that leave B's grid included: d2 continued by its border).
%! n = [17 13 11];  m = [15 19 9];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! u1 = 2.5 * sin (c / 3) + 0.3 * s;  v1 = -1.7 * cos (r / 4) + 0.8;  w1 = 1.2 * sin ((r + s) / 5) - 0.4;
%! [R, C, S] = ndgrid (1:m(1), 1:m(2), 1:m(3));
%! u2 = 1.1 * cos (C / 5) - 0.2 * R / m(1);  v2 = 0.9 * sin (S / 2);  w2 = -0.6 + 0.05 * R .* C / 10;
%! [u, v, w] = flowcompose (u1, v1, w1, u2, v2, w2);
%! assert ({class(u), class(v), class(w)}, {"single", "single", "single"});
%! assert (size (u), n);
%! err = 0;
%! for i = 1:numel (r)
%!   p = double ([single(r(i)) + single(u1(i)), single(c(i)) + single(v1(i)), single(s(i)) + single(w1(i))]);
%!   want = double ([single(u1(i)), single(v1(i)), single(w1(i))]) + ...
%!          [trilinear(single (u2), p, m), trilinear(single (v2), p, m), trilinear(single (w2), p, m)];
%!   err = max (err, max (abs (double ([u(i), v(i), w(i)]) - want)));
%! end
%! assert (err < 2e-5, "largest difference %g voxels", err);

%!test
%! % A smooth field and its inverse (flowinvert) compose to about 0 both
%! % ways, where the points stay inside: the inverse then the field to
%! % rounding (the inverse is the fixed point of that sum), the field then
%! % the inverse to the error of sampling the inverse trilinearly. A
%! % uniform second field is added.
%! n = [30 32 20];
%! [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%! u1 = 1.5 + 0.5 * sin (c / 6);  v1 = -0.7 * ones (n);  w1 = 0.2 * cos (r / 5);
%! [ui, vi, wi] = flowinvert (u1, v1, w1, "tolerance", 1e-6, "iterations", 100);
%! inner = {5:n(1)-5, 5:n(2)-5, 5:n(3)-5};
%! [u, v, w] = flowcompose (ui, vi, wi, u1, v1, w1);
%! assert (max (abs ([u(inner{:})(:); v(inner{:})(:); w(inner{:})(:)])) < 1e-5);
%! [u, v, w] = flowcompose (u1, v1, w1, ui, vi, wi);
%! assert (max (abs ([u(inner{:})(:); v(inner{:})(:); w(inner{:})(:)])) < 5e-3);
%! z = zeros (n);
%! [u, v, w] = flowcompose (u1, v1, w1, z + 0.25, z - 2, z + 1);
%! assert (double (u), double (single (u1)) + 0.25, 1e-6);
%! assert (double (v), -2.7 * ones (n), 1e-6);
%! assert (double (w), double (single (w1)) + 1, 1e-6);

%!test
%! % A volume of many slabs (about 2^20 voxels each) gives what one
%! % voxsample call over the whole volume gives, to the bit; a 2-D pair of
%! % fields stays on its slice, w 0.
%! n = [128 128 70];
%! [r, c, s] = ndgrid (single (1:n(1)), single (1:n(2)), single (1:n(3)));
%! u1 = 0.3 + 0.2 * sin (c / 9);  v1 = -0.4 * ones (n, "single");  w1 = 0.1 * cos (r / 7);
%! u2 = 0.5 * cos (s / 11);  v2 = 0.2 * sin (r / 13);  w2 = -0.3 * ones (n, "single");
%! [u, v, w] = flowcompose (u1, v1, w1, u2, v2, w2);
%! rr = min (max (r + u1, 1), n(1));  cc = min (max (c + v1, 1), n(2));  ss = min (max (s + w1, 1), n(3));
%! assert (u, u1 + voxsample (u2, cc, rr, ss));
%! assert (v, v1 + voxsample (v2, cc, rr, ss));
%! assert (w, w1 + voxsample (w2, cc, rr, ss));
%! [a, b] = ndgrid (1:9, 1:7);
%! z = zeros (9, 7);
%! [u, v, w] = flowcompose (z + 0.5, z, z, a / 10, b / 10, z);
%! assert (size (u), [9 7]);
%! assert (w, zeros (9, 7, "single"));
%! assert (double (u(1:8, :)), 0.5 + (a(1:8, :) + 0.5) / 10, 1e-6);
%! assert (double (v), b / 10, 1e-6);

%!shared f, g
%! f = zeros (5, 6, 4);  g = zeros (5, 6);
%!error id=flowcompose:size    flowcompose (f, f, f, g, g, g)
%!error id=flowcompose:size    flowcompose (g, g, g, f, f, f)
%!error id=flowcompose:size    flowcompose (f, f, f(:, :, 1:3), f, f, f)
%!error id=flowcompose:class   flowcompose (f, f, f, f, {f}, f)
%!error id=flowcompose:complex flowcompose (f, f, f, f, f, f + 1i)
%!error id=flowcompose:empty   flowcompose ([], f, f, f, f, f)
%!error id=flowcompose:finite  flowcompose (f, f, f, f, setfield (f, {7}, NaN), f)
%!error flowcompose (f, f, f, f, f)
