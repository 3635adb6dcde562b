% flowshow: the check figure written whole (a PNG of the layout's size, no
% temporary file left), its columns and overlays, and its checks.

%!shared I1, I2, u, v, w, folder
%! [r, c, s] = ndgrid (1:30, 36:-1:1, 1:24);
%! I1 = 100 * exp (-((r - 15).^2 + (c - 18).^2 + (s - 12).^2) / 120) .* (1 + 0.3 * sin (r / 3));
%! I2 = circshift (I1, [2 -1 1]);
%! u = 2 * ones (size (I1));  v = -ones (size (I1));  w = ones (size (I1));
%! folder = tempname ();
%! mkdir (folder);

%!test
%! % Every column, each overlay, voxels of other sizes: a PNG each, wider
%! % with more columns, taller with longer slices, nothing else left.
%! L = uint8 (1 + (I1 > 50) + (I1 > 80));
%! sizes = zeros (0, 2);
%! runs = {{}, {"overlay", "checkerboard"}, {"labels", L, "marked", 3}, ...
%!         {"columns", {"fixed", "warped"}}, {"spacing", [1 1 3]}};
%! for k = 1:numel (runs)
%!   file = fullfile (folder, sprintf ("show%d.png", k));
%!   assert (isempty (flowshow (I1, I2, u, v, w, "file", file, runs{k}{:})));
%!   info = imfinfo (file);
%!   sizes(k, :) = [info.Width, info.Height];
%! end
%! assert (sizes(1, :), sizes(2, :));
%! assert (sizes(3, 1) > sizes(1, 1) && sizes(4, 1) < sizes(1, 1));
%! assert (sizes(5, 2) > sizes(1, 2));
%! names = dir (folder);
%! assert (sort ({names(3:end).name}), arrayfun (@(k) sprintf ("show%d.png", k), 1:numel (runs), "UniformOutput", false));

%!test
%! % Without a file, the figure is returned (and can be printed).
%! fig = flowshow (I1, I2, u, v, w);
%! assert (ishghandle (fig));
%! close (fig);

%!error id=flowshow:size    flowshow (I1(:, :, 1:5), I2, u, v, w)
%!error id=flowshow:size    flowshow (I1(:, :, 1), I2(:, :, 1), u(:, :, 1), v(:, :, 1), w(:, :, 1))
%!error id=flowshow:class   flowshow ({I1}, I2, u, v, w)
%!error id=flowshow:complex flowshow (I1, I2 + 1i, u, v, w)
%!error id=flowshow:finite  flowshow (I1, I2, u, v, setfield (w, {4}, Inf))
%!error id=flowshow:option  flowshow (I1, I2, u, v, w, "colour")
%!error id=flowshow:option  flowshow (I1, I2, u, v, w, "colour", "red")
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "overlay", "blend")
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "at", [31 1 1])
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "spacing", [1 0 1])
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "columns", {"labels"})
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "labels", I1 / 7)
%!error id=flowshow:value   flowshow (I1, I2, u, v, w, "titles", {"one"})
%!error id=flowshow:write   flowshow (I1, I2, u, v, w, "file", fullfile (tempname (), "x.png"))
