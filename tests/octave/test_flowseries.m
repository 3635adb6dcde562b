% flowseries, flowframe and flowgather on nibabel's functional.nii (20 frames of
% 17x21x3 voxels): one file per frame, reruns that do only what is missing,
% gathering that names missing frames, and plans that are not mixed.

%!shared input, V, root
%! input = nibabeldata ("functional.nii");
%! V = single (niiread (input));
%! root = tempname ();
%! mkdir (root);

%!function removetree (folder)
%!  if (exist (folder, "dir"))
%!    confirm_recursive_rmdir (false, "local");
%!    rmdir (folder, "s");
%!  end
%!endfunction

%!function b = bits (x)
%!  b = typecast (x(:), "uint32");
%!endfunction

%!test
%! % One process, in a folder whose name has spaces and quotes: each frame's
%! % field is flow3d's, the reference's frames are left out, a rerun does
%! % nothing, and a deleted frame is all a rerun estimates.
%! out = fullfile (root, "run 'one' \"q\"");
%! evalc ("S = flowseries (input, out, 'frames', [5 2 3 4], 'workers', 0);");
%! assert ({S.frames, S.computed, S.engine, S.reference}, {2:5, 2:5, "sequential", 1});
%! assert (size (S.u), [17 21 3 4]);
%! % flow3d is told the header's voxel size (4 x 4 x 8 mm).
%! [u, v, w] = flow3d (V(:, :, :, 1), V(:, :, :, 4), 'spacing', [4 4 8]);
%! % Through millimetres in the file and back: a rounding or two, no more.
%! assert (S.u(:, :, :, 3), u, 1e-5);
%! assert (S.v(:, :, :, 3), v, 1e-5);
%! assert (S.w(:, :, :, 3), w, 1e-5);
%! assert (S.motion(3, :), [mean(S.u(:, :, :, 3)(:)), mean(S.v(:, :, :, 3)(:)), ...
%!                          mean(S.w(:, :, :, 3)(:))] .* [4 4 8], 1e-12);
%! assert (S.voxelsize, [4 4 8]);
%! names = dir (fullfile (out, "frame_*.nii"));
%! assert ({names.name}, {"frame_0002.nii", "frame_0003.nii", "frame_0004.nii", "frame_0005.nii"});
%! evalc ("again = flowseries (input, out, 'frames', 2:5, 'workers', 0);");
%! assert (isempty (again.computed));
%! delete (fullfile (out, "frame_0004.nii"));
%! evalc ("again = flowseries (input, out, 'frames', 2:5, 'workers', 0);");
%! assert (again.computed, 4);
%! assert (bits (again.u), bits (S.u));
%! assert ({bits(again.v), bits(again.w)}, {bits(S.v), bits(S.w)});

%!test
%! % A series says nothing it is not asked to: its check of the flow3d
%! % options (flow3d on a small volume of zeros) and its frames let no
%! % solver warning out.
%! out = fullfile (root, "quiet");
%! lastwarn ("");
%! text = evalc ("flowseries (input, out, 'frames', 2:3, 'workers', 0);");
%! assert (isempty (strfind (text, "warning")), text);
%! assert (lastwarn (), "");
%! removetree (out);

%!test
%! % parcellfun's workers write the same files as one process does.
%! one = fullfile (root, "one");
%! two = fullfile (root, "two");
%! evalc ("A = flowseries (input, one, 'frames', 2:7, 'workers', 0);");
%! evalc ("B = flowseries (input, two, 'frames', 2:7, 'workers', 2);");
%! assert ({B.engine, B.workers, B.computed}, {"parcellfun", 2, 2:7});
%! assert ({bits(A.u), bits(A.v), bits(A.w)}, {bits(B.u), bits(B.v), bits(B.w)});
%! for k = 2:7
%!   name = sprintf ("frame_%04d.nii", k);
%!   fa = fopen (fullfile (one, name));  a = fread (fa, Inf, "uint8=>uint8");  fclose (fa);
%!   fb = fopen (fullfile (two, name));  b = fread (fb, Inf, "uint8=>uint8");  fclose (fb);
%!   assert (isequal (a, b), sprintf ("%s differs", name));
%! end

%!test
%! % A plan alone, then frames one by one as a scheduler's tasks run them
%! % (the frame number as text, as it arrives from the environment);
%! % gathering names what is missing, as ranges, and returns nothing partial.
%! out = fullfile (root, "planned");
%! S = flowseries (input, out, 'reference', 3, 'flow', {'warps', 3}, 'run', false);
%! assert ({S.frames, S.done, S.missing}, {[1 2 4:20], zeros(1, 0), [1 2 4:20]});
%! assert (isempty (dir (fullfile (out, "frame_*"))));
%! evalc ("flowframe (out, '4');");
%! evalc ("file = flowframe (out, 7);");
%! assert (file, fullfile (out, "frame_0007.nii"));
%! [u, v, w] = flowread (file);
%! [u0, v0, w0] = flow3d (V(:, :, :, 3), V(:, :, :, 7), 'warps', 3, 'spacing', [4 4 8]);
%! assert ({u, v, w}, {u0, v0, w0}, 1e-5);
%! S = flowgather (out, "missing", "list");
%! assert ({S.done, S.missing}, {[4 7], [1 2 5 6 8:20]});
%! try
%!   flowgather (out);
%!   error ("gathered a series with frames missing");
%! catch err
%!   assert (err.identifier, "flowgather:missing");
%!   assert (err.message(end-13:end), ": 1-2,5-6,8-20");
%! end
%! % A frame already done is not estimated again.
%! out2 = evalc ("flowframe (out, 7);");
%! assert (! isempty (strfind (out2, "done already")));

%!test
%! % The gather job's table: one line per frame, the motion in mm.
%! out = fullfile (root, "table");
%! evalc ("S = flowseries (input, out, 'frames', [2 9], 'workers', 0, 'fields', false);");
%! assert (! isfield (S, "u"));
%! table = fullfile (out, "motion.tsv");
%! flowgather (out, "fields", false, "table", table);
%! lines = strsplit (strtrim (fileread (table)), "\n");
%! assert (lines{1}, "frame\trows_mm\tcolumns_mm\tslices_mm\tlargest_mm");
%! row = str2num (lines{3});
%! assert (row(1), 9);
%! assert (row(2:4), S.motion(2, :), 1e-6);
%! assert (row(5), S.largest(2), 1e-6);
%! assert (numel (lines), 3);

%!test
%! % A folder planned with other settings is refused, not mixed; a bad flow3d
%! % option fails before anything is written.
%! out = fullfile (root, "mixed");
%! flowseries (input, out, 'frames', 2:3, 'run', false);
%! flowseries (input, out, 'frames', [3 2], 'run', false);   % the same plan
%! fail ("flowseries (input, out, 'frames', 2:4, 'run', false)", "planned with other settings");
%! fail ("flowseries (input, out, 'frames', 2:3, 'flow', {'alpha', 0.01}, 'run', false)", ...
%!       "planned with other settings");
%! fail ("flowseries (input, out, 'frames', 2:3, 'reference', 4, 'run', false)", ...
%!       "planned with other settings");
%! fresh = fullfile (root, "badflow");
%! try
%!   flowseries (input, fresh, 'flow', {'alpha', -1});
%!   error ("took a negative alpha");
%! catch err
%!   assert (err.identifier, "flow3d:value");
%! end
%! assert (! exist (fresh, "dir"));

%!test
%! % Inputs that are not a series, frames that are not the plan's.
%! out = fullfile (root, "errors");
%! one = fullfile (root, "volume.nii");
%! niiwrite (one, V(:, :, :, 1), struct ("affine", diag ([4 4 8 1])));
%! cases = {
%!   @() flowseries (one, out),                            "flowseries:input"
%!   @() flowseries (input, out, 'reference', 21),         "flowseries:value"
%!   @() flowseries (input, out, 'frames', [2 2.5]),       "flowseries:value"
%!   @() flowseries (input, out, 'frames', 0),             "flowseries:value"
%!   @() flowseries (input, out, 'workers', -1),           "flowseries:value"
%!   @() flowseries (input, out, 'flow', {'alpha'}),       "flowseries:value"
%!   @() flowseries (input, out, 'flow', {'mask', true(4, 4, 4)}), "flowseries:value"
%!   @() flowseries (input, out, 'flow', {'mask', false(size (V)(1:3))}), "flow3d:mask"
%!   @() flowseries (input, out, 'flow', {'mask', 2 * ones(size (V)(1:3))}), "flow3d:value"
%!   @() flowseries (input, out, 'frame', 2),              "flowseries:option"
%!   @() flowseries (input, out, 'run'),                   "flowseries:option"
%!   @() flowframe (fullfile (root, "none"), 2),           "flowseries:plan"
%!   @() flowgather (fullfile (root, "none")),             "flowseries:plan"
%! };
%! for i = 1:rows (cases)
%!   try
%!     cases{i, 1}();
%!     error ("case %d raised nothing", i);
%!   catch err
%!     assert (err.identifier, cases{i, 2});
%!   end
%! end
%! flowseries (input, out, 'frames', 2:3, 'run', false);
%! for k = {1, 4, 2.5, 'x'}
%!   try
%!     flowframe (out, k{1});
%!     error ("frame %s was taken", num2str (k{1}));
%!   catch err
%!     assert (err.identifier, "flowframe:frame");
%!   end
%! end
%! for c = {{"missing", "ignore", "flowgather:value"}, {"tables", "", "flowgather:option"}}
%!   try
%!     flowgather (out, c{1}{1:2});
%!     error ("took '%s'", c{1}{1});
%!   catch err
%!     assert (err.identifier, c{1}{3});
%!   end
%! end

%!test
%! removetree (root);
