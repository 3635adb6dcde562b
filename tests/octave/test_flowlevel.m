% flowlevel as Octave loads and calls it, against flow3d's former M code
% (ref_flowlevel): the warp, its residual and the motion tensor, the same or
% locally matched intensities, the global map, 3-D and 2-D. The two round differently in places, so they agree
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

%!function a = params (op, n, o)
%!  % The parameters of op as flow3d passes them, by name: the defaults
%!  % below, then the fields of o that op reads ("affine": a small map in
%!  % "motion").
%!  p = struct ("factor", 1, "correct", true, "local", false, "window", [3 3 3], ...
%!              "shrink", 0.02, "motion", [], "mask", [], "bins", 0, "scaling", [], "threads", 3);
%!  if (strcmp (op, "tensor"))
%!    p.robust = true;
%!    p.epsilon = 0.2;
%!    p.gain = 10;
%!    p.rho = 2;
%!  end
%!  for f = fieldnames (o)'
%!    if (isfield (p, f{1}))
%!      p.(f{1}) = o.(f{1});
%!    end
%!  end
%!  if (isfield (o, "affine"))
%!    if (o.affine)
%!      % A small rotation and shift; one that keeps the slice of a 2-D level.
%!      p.motion = [0.98 -0.04 0.01 0.4; 0.05 1.01 -0.02 -0.3; -0.02 0.03 0.99 0.6];
%!      if (n(3) == 1)
%!        p.motion(3, :) = [0 0 1 0];
%!      end
%!    end
%!  end
%!  a = reshape ([fieldnames(p), struct2cell(p)]', 1, []);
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
%! % Each operation against the former M code, on 3-D and 2-D levels, with and
%! % without the correction, the robust weights, local matching (on the grid
%! % itself and on coarser ones) and the global map.
%! sizes = {[23 19 14], [31 27 1], [40 6 3]};
%! cases = {struct(), ...
%!          struct("robust", 0, "local", 1, "window", [6 4 2.6], "affine", 1), ...
%!          struct("correct", 0, "local", 1, "window", [1 1 1]), ...
%!          struct("affine", 1, "rho", 0), ...
%!          struct("local", 1, "window", [12.5 12.5 12.5], "rho", 3.5, "factor", -0.8)};
%! for i = 1:numel (sizes)
%!   n = sizes{i};
%!   [B, A, u, v, w] = level (n, i);
%!   for j = 1:numel (cases)
%!     o = cases{j};
%!     % The local fit on the grid itself (window 1) cancels most; 5e-5 of the
%!     % largest value there, 1e-5 elsewhere.
%!     tol = 1e-5 * (1 + 4 * isfield (o, "local"));
%!     for what = 1:3
%!       op = {"warp", "residual", "tensor"}{what};
%!       P = params (op, n, o);
%!       k = [3 1 10](what);
%!       got = call (k, op, B, A, u, v, w, P{:});
%!       want = reference (k, op, B, A, u, v, w, P{:});
%!       where = sprintf ("%s, case %d, %s", mat2str (n), j, op);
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
%! o = struct ("local", true, "window", [5.5 5.5 5.5], "threads", 1);
%! P = params ("tensor", n, o);
%! one = call (10, "tensor", B, A, u, v, w, P{:});
%! for t = [2 5 0]
%!   o.threads = t;
%!   P = params ("tensor", n, o);
%!   out = call (10, "tensor", B, A, u, v, w, P{:});
%!   for q = 1:9
%!     assert (isequal (typecast (out{q}(:), "uint32"), typecast (one{q}(:), "uint32")), ...
%!             "%d threads: output %d differs", t, q);
%!   end
%!   assert (isequaln (out{10}, one{10}));
%! end

%!test
%! % Outputs of the residual alone, and of a 2-D level, take their shapes.
%! [B, A, u, v, w] = level ([9 8 1], 3);
%! P = params ("warp", [9 8 1], struct ());
%! W = call (3, "warp", B, A, u, v, w, P{:});
%! assert (cellfun (@size, W, "UniformOutput", false), {[9 8], [9 8], [9 8]});
%! res = flowlevel ("residual", B, A, u, v, w, P{:});
%! assert (class (res), "double");
%! assert (isscalar (res) && res > 0);
%! flowlevel ("residual", B, A, u, v, w, P{:});
%! assert (ans, res);

%!test
%! % Errors come with their identifiers (Octave puts the module's name before
%! % each message), and name what is wrong.
%! [B, A, u, v, w] = level ([5 4 3], 4);
%! P = params ("tensor", [5 4 3], struct ());
%! rho = find (strcmp (P, "rho"));
%! nop = P;
%! nop(rho:rho+1) = [];
%! M = P;
%! M{find (strcmp (P, "mask")) + 1} = complex (single (B > 0));
%! D = {"sigma", 1, "floor", 0, "size", [5 4 3], "threads", 1};
%! I = {"tolerance", 1e-3, "iterations", 5, "threads", 1};
%! R = {"map", eye(3, 4), "size", [5 4 3], "threads", 1};
%! calls = {{@() flowlevel (), "flowlevel:operation", "name an operation"}, ...
%!          {@() flowlevel ("tensors", B, A, u, v, w, P{:}), "flowlevel:operation", "'tensors'"}, ...
%!          {@() flowlevel ("tensor", B, A, u, v, P{:}), "flowlevel:nargin", "5 arrays"}, ...
%!          {@() call (10, "tensor", double (B), A, u, v, w, P{:}), "flowlevel:class", "(B)"}, ...
%!          {@() call (10, "tensor", B, A, u(:, :, 1:2), v, w, P{:}), "flowlevel:size", "(u)"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, P{:}, "sweeps", 3), "flowlevel:parameter", "'sweeps'"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, nop{:}), "flowlevel:missing", "'rho'"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, P{:}, "rho", 1), "flowlevel:parameter", "twice"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, P{1:rho}, single (2), P{rho+2:end}), "flowlevel:value", "'rho'"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, P{1:rho}, -1, P{rho+2:end}), "flowlevel:range", "'rho'"}, ...
%!          {@() call (3, "tensor", B, A, u, v, w, P{:}), "flowlevel:nargout", "10 outputs"}, ...
%!          {@() call (10, "tensor", B, complex (A), u, v, w, P{:}), "flowlevel:class", "(A)"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, P{1:rho}, 1 + 1i, P{rho+2:end}), "flowlevel:value", "'rho'"}, ...
%!          {@() call (10, "tensor", B, A, u, v, w, M{:}), "flowlevel:value", "'mask'"}, ...
%!          {@() call (1, "describe", complex (B), D{:}), "flowlevel:class", "(V)"}, ...
%!          {@() call (1, "describe", B, D{1}, 1 + 1i, D{3:end}), "flowlevel:value", "'sigma'"}, ...
%!          {@() call (1, "describe", setfield (B, {7}, NaN), D{:}), "flowlevel:range", "(V)"}, ...
%!          {@() call (1, "describe", setfield (B, {7}, -Inf), D{:}), "flowlevel:range", "(V)"}, ...
%!          {@() call (4, "invert", u, v, setfield (w, {2}, NaN), I{:}), "flowlevel:range", "(w)"}, ...
%!          {@() call (4, "invert", u, setfield (v, {2}, Inf), w, I{:}), "flowlevel:range", "(v)"}, ...
%!          {@() call (4, "invert", u, v, complex (w), I{:}), "flowlevel:class", "(w)"}, ...
%!          {@() call (4, "invert", u, v, w, I{1:3}, 1001, I{5:end}), "flowlevel:range", "from 1 to 1000"}, ...
%!          {@() call (1, "resample", complex (B), R{:}), "flowlevel:class", "(V)"}, ...
%!          {@() call (1, "resample", B, R{1}, complex (eye (3, 4)), R{3:end}), "flowlevel:value", "'map'"}};
%! for c = calls
%!   try
%!     c{1}{1}();
%!     error ("no error raised for %s", c{1}{2});
%!   catch err
%!     assert (err.identifier, c{1}{2});
%!     assert (! isempty (strfind (err.message, c{1}{3})), "%s: %s", c{1}{2}, err.message);
%!   end
%! end
