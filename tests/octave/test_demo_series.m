% examples/demo_series.m as a user runs it: one line per frame, the same motion
% from parallel workers as from one process, the figure.

%!function lines = framelines (out, frames)
%!  % The progress lines, as {frame, [d1 d2 d3]} sorted by frame.
%!  t = regexp (out, sprintf ('frame +(\\d+) of %d: mean displacement \\[([-0-9. ]+)\\] mm', frames), "tokens");
%!  k = cellfun (@(x) str2double (x{1}), t);
%!  d = cell2mat (cellfun (@(x) str2num (x{2}), t(:), "UniformOutput", false));
%!  [k, order] = sort (k);
%!  lines = {k, d(order, :)};
%!endfunction

%!test
%! % One process: a line per frame in order, the figure. No frame is taken
%! % for diverged on the few voxels of its coarse levels.
%! folder = tempname ();
%! warning ("error", "flow3d:diverged", "local");
%! unwind_protect
%!   out = evalc ("s = demo_series ('figures', folder, 'frames', 6, 'workers', 0);");
%!   assert (s.engine, "sequential");
%!   assert (size (s.displacement), [6 3]);
%!   assert (s.displacement(1, :), [0 0 0]);
%!   assert (s.voxelsize, [4 4 8]);
%!   lines = framelines (out, 6);
%!   assert (lines{1}, 2:6);
%!   assert (lines{2}, s.displacement(2:6, :), 5e-4);
%!   % A still subject: well under a voxel.
%!   assert (all (abs (s.displacement(:)) < 1));
%!   assert (all (any (s.displacement(2:end, :) ~= 0, 2)));
%!   img = imread (s.figure);
%!   assert ({class(img), size(img)}, {"uint8", [300 640 3]});
%!   assert (numel (unique (img(:))) > 20);
%! unwind_protect_cleanup
%!   if (exist (fullfile (folder, "demo_series.png"), "file"))
%!     delete (fullfile (folder, "demo_series.png"));
%!   end
%!   if (exist (folder, "dir"))
%!     rmdir (folder);
%!   end
%! end_unwind_protect

%!test
%! % parcellfun's workers: the same motion to the bit, and every worker's
%! % line, whole, in the output of a separate Octave (the workers write to
%! % its standard output, which evalc does not see).
%! evalc ("s = demo_series ('figures', '', 'frames', 6, 'workers', 0);");
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! paths = sprintf ("addpath('%s'); addpath('%s');", fileparts (which ("voxsample")), ...
%!                  fileparts (which ("demo_series")));
%! result = [tempname() ".mat"];
%! [status, out] = system (sprintf ('"%s" --norc --quiet --no-history --eval "%s p = demo_series (''figures'', '''', ''frames'', 6, ''workers'', 2); save (''-binary'', ''%s'', ''p'');"', ...
%!                                  octave, paths, result));
%! unwind_protect
%!   assert (status, 0, out);
%!   load (result, "p");
%!   assert ({p.engine, p.workers}, {"parcellfun", 2});
%!   assert (p.displacement, s.displacement);
%!   lines = framelines (out, 6);
%!   assert (lines{1}, 2:6);
%!   assert (lines{2}, s.displacement(2:6, :), 5e-4);
%! unwind_protect_cleanup
%!   if (exist (result, "file"))
%!     delete (result);
%!   end
%! end_unwind_protect

%!test
%! % Fewer frames than asked for, and the figure can be left out.
%! out = evalc ("s = demo_series ('figures', '', 'frames', 100, 'workers', 0);");
%! assert (size (s.displacement), [20 3]);
%! assert (s.figure, "");
%! assert (isempty (strfind (out, "figure:")));

%!error <validation of FRAMES> demo_series ("frames", 1)
%!error <validation of FRAMES> demo_series ("frames", 5.5)
%!error <validation of WORKERS> demo_series ("workers", 1.5)
