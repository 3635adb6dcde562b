% flowlevel as Octave loads and calls it, against flow3d's former M code
% (ref_flowlevel): each P(1), the same or locally matched intensities, the
% global map, 3-D and 2-D. The two round differently in places, so they agree
% to a small relative tolerance; the module's own results are the same bits
% for any number of threads.

%!function [B, A, u, v, w] = level (n, seed)
%!  % Two textures, a gain and an offset apart, and a field that moves the
%!  % points near the borders out; none along the slices of a 2-D level.
%!  rand ("seed", seed);
%!  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
%!  B = single (sin (0.35 * r + 0.2 * c) .* cos (0.3 * s) + 0.1 * rand (n));
%!  A = single (0.9 * sin (0.35 * (r + 0.4) + 0.2 * c) .* cos (0.3 * s - 0.1) + 0.05 + 0.1 * rand (n));
%!  u = single (0.8 * sin (0.1 * c + 0.2 * s) + 0.3 * rand (n));
%!  v = single (0.6 * cos (0.15 * r) + 0.3 * rand (n));
%!  w = single (0.5 * sin (0.2 * r + 0.1 * c) + 0.3 * rand (n));
%!  if (n(3) == 1)
%!    w(:) = 0;
%!  end
%!endfunction

%!function P = params (what, n, o)
%!  % P as flow3d's levelparams fills it: the defaults, then the fields of o.
%!  P = zeros (41, 1);
%!  P(1:13) = [what, 1, 1, 1, 5, 10, 2, 0, 3, 3, 3, 0.02, 3];
%!  P(27:41) = [1 1 1, 4 0.3 1.8, 1 1 1, 0 0 0, 1 1 1];
%!  names = {"scale", "correct", "robust", "inveps", "gain", "rho", "local"};
%!  for k = 1:numel (names)
%!    if (isfield (o, names{k}))
%!      P(k + 1) = o.(names{k});
%!    end
%!  end
%!  if (isfield (o, "window"))
%!    P(9:11) = o.window;
%!  end
%!  if (isfield (o, "affine") && o.affine)
%!    % A small rotation and shift; one that keeps the slice of a 2-D level.
%!    T = [0.98 -0.04 0.01 0.4; 0.05 1.01 -0.02 -0.3; -0.02 0.03 0.99 0.6];
%!    if (n(3) == 1)
%!      T(3, :) = [0 0 1 0];
%!    end
%!    P(14) = 1;
%!    P(15:26) = T(:);
%!  end
%!endfunction

%!function out = call (k, varargin)
%!  out = cell (1, k);
%!  [out{:}] = flowlevel (varargin{:});
%!endfunction

%!function out = reference (k, varargin)
%!  out = cell (1, k);
%!  [out{:}] = ref_flowlevel (varargin{:});
%!endfunction

%!test
%! % Each P(1) against the former M code, on 3-D and 2-D levels, with and
%! % without the correction, the robust weights, local matching (on the grid
%! % itself and on coarser ones) and the global map.
%! sizes = {[23 19 14], [31 27 1], [40 6 3]};
%! cases = {struct(), ...
%!          struct("robust", 0, "local", 1, "window", [6 4 2.6], "affine", 1), ...
%!          struct("correct", 0, "local", 1, "window", [1 1 1]), ...
%!          struct("affine", 1, "rho", 0), ...
%!          struct("local", 1, "window", [12.5 12.5 12.5], "rho", 3.5, "scale", -0.8)};
%! for i = 1:numel (sizes)
%!   n = sizes{i};
%!   [B, A, u, v, w] = level (n, i);
%!   for j = 1:numel (cases)
%!     o = cases{j};
%!     % The local fit on the grid itself (window 1) cancels most; 5e-5 of the
%!     % largest value there, 1e-5 elsewhere.
%!     tol = 1e-5 * (1 + 4 * isfield (o, "local"));
%!     for what = 1:3
%!       P = params (what, n, o);
%!       k = [3 1 10](what);
%!       got = call (k, B, A, u, v, w, P);
%!       want = reference (k, B, A, u, v, w, P);
%!       where = sprintf ("%s, case %d, P(1) = %d", mat2str (n), j, what);
%!       for q = 1:k
%!         assert (strcmp (class (got{q}), class (want{q})), "%s: output %d of class %s", where, q, class (got{q}));
%!         assert (isequal (size (got{q}), size (want{q})), "%s: output %d of size %s", where, q, mat2str (size (got{q})));
%!         if (what == 1 && q == 3)
%!           assert (isequal (got{q}, want{q}), "%s: M differs", where);
%!           assert (nnz (got{q}) > numel (got{q}) / 4, "%s: most points outside", where);
%!         elseif (strcmp (class (want{q}), "double"))
%!           assert (abs (got{q} - want{q}) <= 1e-6 * want{q}, "%s: res %.17g, not %.17g", where, got{q}, want{q});
%!         else
%!           scale = max (abs (double (want{q}(:))));
%!           err = max (abs (double (got{q}(:)) - double (want{q}(:))));
%!           assert (err <= tol * scale, "%s: output %d off by %g of %g", where, q, err, scale);
%!         end
%!       end
%!     end
%!   end
%! end

%!test
%! % The same bits for one thread, several, and the processors' count (0).
%! n = [30 20 70];
%! [B, A, u, v, w] = level (n, 7);
%! P = params (3, n, struct ("local", 1, "window", [5.5 5.5 5.5]));
%! P(13) = 1;
%! one = call (10, B, A, u, v, w, P);
%! for t = [2 5 0]
%!   P(13) = t;
%!   out = call (10, B, A, u, v, w, P);
%!   for q = 1:9
%!     assert (isequal (typecast (out{q}(:), "uint32"), typecast (one{q}(:), "uint32")), ...
%!             "%d threads: output %d differs", t, q);
%!   end
%!   assert (isequaln (out{10}, one{10}));
%! end

%!test
%! % Outputs of the residual alone, and of a 2-D level, take their shapes.
%! [B, A, u, v, w] = level ([9 8 1], 3);
%! W = call (3, B, A, u, v, w, params (1, [9 8 1], struct ()));
%! assert (cellfun (@size, W, "UniformOutput", false), {[9 8], [9 8], [9 8]});
%! res = flowlevel (B, A, u, v, w, params (2, [9 8 1], struct ()));
%! assert (class (res), "double");
%! assert (isscalar (res) && res > 0);
%! flowlevel (B, A, u, v, w, params (2, [9 8 1], struct ()));
%! assert (ans, res);

%!test
%! % Errors come with their identifiers (Octave puts the module's name before
%! % each message).
%! [B, A, u, v, w] = level ([5 4 3], 4);
%! P = params (3, [5 4 3], struct ());
%! bad = P;
%! bad(1) = 12;
%! calls = {{@() flowlevel (P), "flowlevel:nargin"}, ...
%!          {@() flowlevel (B, A, u, v, P), "flowlevel:nargin"}, ...
%!          {@() call (10, double (B), A, u, v, w, P), "flowlevel:class"}, ...
%!          {@() flowlevel (B, A, u, v, w, single (P)), "flowlevel:class"}, ...
%!          {@() call (10, B, A, u(:, :, 1:2), v, w, P), "flowlevel:size"}, ...
%!          {@() flowlevel (B, A, u, v, w, bad), "flowlevel:param"}, ...
%!          {@() call (3, B, A, u, v, w, P), "flowlevel:nargout"}};
%! for c = calls
%!   try
%!     c{1}{1}();
%!     error ("no error raised for %s", c{1}{2});
%!   catch err
%!     assert (err.identifier, c{1}{2});
%!   end
%! end
