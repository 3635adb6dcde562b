% flowrelax as Octave loads and calls it.

%!function a = voxel_args (cap)
%!  o = single (0);
%!  a = {single(2), o, o, single(-2), single(2), o, single(4), single(2), o, ...
%!       o, o, o, cap, 1, 1, 1, 1, 1};
%!endfunction

%!function a = grid_args (n, seed)
%!  rand ("seed", seed);  randn ("seed", seed);
%!  a = cell (1, 18);
%!  for k = 1:12
%!    a{k} = single (randn (n));
%!  end
%!  for k = [1 5 8]
%!    a{k} = abs (a{k}) + 1;
%!  end
%!  a(13:15) = {8, 0.3, 1.3};
%!  n(end+1:3) = 1;
%!  a(16:18) = num2cell (n(1:3));
%!endfunction

%!function same = samebits (a, b)
%!  same = isequal (size (a), size (b)) && strcmp (class (a), class (b)) ...
%!         && isequal (typecast (a(:), "uint32"), typecast (b(:), "uint32"));
%!endfunction

%!test
%! a = voxel_args (1);
%! [du, dv, dw] = flowrelax (a{:});
%! assert ({du, dv, dw}, {single(0.25), single(-0.5), single(0)});

%!test
%! a = voxel_args (2);
%! [du, dv] = deal (0);
%! [du, dv, dw] = flowrelax (a{:});
%! assert ({du, dv}, {single(7/16), single(-7/8)});

%!test
%! a = voxel_args (10);
%! [du, dv, dw] = flowrelax (a{:});
%! assert ({du, dv}, {single(1 - 0.75^10), single(-2 * (1 - 0.75^10))});

%!test
%! a = voxel_args (100);
%! [du, dv, dw] = flowrelax (a{:});
%! expected = single (1 - 0.75^23);
%! assert ({du, dv}, {expected, -2 * expected});

%!test
%! % Two voxels along x: the second sees the first one's new increment.
%! one = single ([1 1]);  zero = single ([0 0]);
%! [du, dv, dw] = flowrelax (one, zero, zero, single ([-1 0]), one, zero, zero, one, ...
%!                           zero, zero, zero, zero, 1, 1, 1, 2, 1, 1);
%! first = single (1/7);
%! assert (du, [first, single((1/7) * first)]);
%! assert ({dv, dw}, {zero, zero});

%!test
%! % Outputs: single, shaped by the first three extents of input 1.
%! a = grid_args ([2 3 4], 1);
%! [du, dv, dw] = flowrelax (a{:});
%! assert ({class(du), class(dv), class(dw)}, {"single", "single", "single"});
%! assert ({size(du), size(dv), size(dw)}, {[2 3 4], [2 3 4], [2 3 4]});
%! a{1} = repmat (a{1}, [1 1 1 2]);
%! [du4, dv4, dw4] = flowrelax (a{:});
%! assert (size (du4), [2 3 4]);
%! assert (samebits (du4, du) && samebits (dv4, dv) && samebits (dw4, dw));

%!test
%! % Bit for bit against the plain transcription, NaN and Inf included.
%! for trial = 1:6
%!   n = [1 + mod(trial, 3), 1 + mod(trial * 2, 4), 1 + mod(trial, 2) * 2];
%!   a = grid_args (n, trial);
%!   if (mod (trial, 2))
%!     a{4}(1) = NaN;  a{11}(end) = Inf;
%!   end
%!   a{13} = 3 + trial;
%!   [du, dv, dw] = flowrelax (a{:});
%!   [rdu, rdv, rdw] = ref_relaxsweep (a{:});
%!   assert (samebits (du(:), rdu) && samebits (dv(:), rdv) && samebits (dw(:), rdw));
%! end

%!test
%! % A grid of one slice, given as two-dimensional arrays.
%! a = grid_args ([3 4], 2);
%! assert (a(16:18), {3, 4, 1});
%! [du, dv, dw] = flowrelax (a{:});
%! assert (size (du), [3 4]);
%! [rdu, rdv, rdw] = ref_relaxsweep (a{:});
%! assert (samebits (du(:), rdu) && samebits (dv(:), rdv) && samebits (dw(:), rdw));

%!test
%! % Inputs unchanged: compared with fresh copies built the same way.
%! a = grid_args ([3 2 2], 3);
%! [du, dv, dw] = flowrelax (a{:});
%! assert (isequal (a, grid_args ([3 2 2], 3)));

%!test
%! % No sweep: zeros.
%! a = grid_args ([2 2 2], 4);
%! a{13} = 0;
%! [du, dv, dw] = flowrelax (a{:});
%! assert ({du, dv, dw}, repmat ({zeros(2, 2, 2, "single")}, 1, 3));

%!shared a
%! a = grid_args ([2 3 4], 5);
%!error <18 inputs required\.> [du, dv, dw] = flowrelax (a{1:17})
%!error <18 inputs required\.> [du, dv, dw] = flowrelax (a{:}, 1)
%!error <18 inputs required\.> du = flowrelax (a{1:17})
%!error <3 outputs required\.> flowrelax (a{:})
%!error <3 outputs required\.> du = flowrelax (a{:})
%!error <3 outputs required\.> [du, dv] = flowrelax (a{:})
%!error <3 outputs required\.> [du, dv, dw, dx] = flowrelax (a{:})
%!error <Input 1 \(J11\) must be a single-precision array\.>
%! b = a;  b{1} = double (b{1});  [du, dv, dw] = flowrelax (b{:});
%!error <Input 12 \(w\) must be a single-precision array\.>
%! b = a;  b{12} = int16 (b{12});  [du, dv, dw] = flowrelax (b{:});
%!error <Input 13 \(maxIterations\) must be a non-empty numeric array\.>
%! b = a;  b{13} = "8";  [du, dv, dw] = flowrelax (b{:});
%!error <Input 17 \(ny\) must be a non-empty numeric array\.>
%! b = a;  b{17} = [];  [du, dv, dw] = flowrelax (b{:});
%!error <Input 18 \(nz\) must be a non-empty numeric array\.>
%! b = a;  b{18} = true;  [du, dv, dw] = flowrelax (b{:});
%!error <Input 7 \(J24\) must hold at least nx\*ny\*nz elements\.>
%! b = a;  b{7} = b{7}(1:23);  [du, dv, dw] = flowrelax (b{:});
%!error <The first three extents of input 1 \(J11\), which shape the outputs, must hold at least nx\*ny\*nz elements\.>
%! b = a;  b{1} = reshape (repmat (b{1}, [1 1 1 2]), [2 3 2 4]);  [du, dv, dw] = flowrelax (b{:});
%!error <The grid nx\*ny\*nz must have fewer than 2\^31 voxels\.>
%! b = a;  b(16:18) = {65536, 32768, 1};  [du, dv, dw] = flowrelax (b{:});

%!test
%! % help shows the text that sits beside the module.
%! text = evalc ("help flowrelax");
%! assert (! isempty (strfind (text, "Increment of a 3-D vector field by successive over-relaxation")));
%! assert (! isempty (strfind (evalc ("help voxsample"), "Trilinear sampling of a single-precision volume")));
