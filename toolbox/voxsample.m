% VOXSAMPLE  Trilinear sampling of a single-precision volume, 0 outside.
%
%   out = voxsample(V, X, Y, Z)
%
%   Samples the volume V at the 1-based points (Y(k), X(k), Z(k)): Y runs along
%   the rows (first dimension), X along the columns (second) and Z along the
%   slices (third), as in interp3(V, X, Y, Z, 'linear', 0). A point is inside
%   when 1 <= coordinate <= extent on every axis; points outside, and points
%   with a NaN or infinite coordinate, give 0. Whole coordinates read only the
%   voxel they name. Every operation is in single precision.
%
%   Inputs
%     V        single array of at least three dimensions: the volume. Only its
%              first three-dimensional block is sampled. Fewer than 2^31 elements.
%     X        single array of any shape: column positions. It gives the shape
%              of out. Fewer than 2^31 elements.
%     Y, Z     single arrays with at least as many elements as X: row and slice
%              positions, read in X's linear order whatever their shape.
%   Complex inputs are read by their real part.
%
%   Output
%     out      single array of X's size: the samples.
%
%   Errors
%     "Trilinear requires four input arguments."
%     "One output argument required"
%     "Arguments must be of type single."
%     "Input must be 3 dimensional"  (a volume of one slice counts as 2-D)
%     "Input 1 (V) must have fewer than 2^31 elements."
%     "Input 2 (X) must have fewer than 2^31 elements."
%     "Input 3 (Y) must have at least as many elements as X."
%     "Input 4 (Z) must have at least as many elements as X."
%
%   Example
%     V = single(rand(32, 32, 16));
%     [X, Y, Z] = meshgrid(single(1:32), single(1:32), single(1:16));
%     shifted = voxsample(V, X + 0.5, Y, Z);   % half a voxel along the columns
%
%   See also FLOWRELAX, INTERP3.

% Self-tests of the compiled module (Octave: test voxsample, or pkg test).
%!shared V
%! V = single (reshape (1:24, 2, 3, 4));
%!assert (voxsample (V, single (2), single (1), single (3)), single (15))
%!assert (voxsample (V, single ([2 2.5]), single ([1.5 1]), single ([3 3])), single ([15.5 16]))
%!assert (voxsample (V, single ([0 3 2]), single ([1 1 NaN]), single ([1 1 1])), single ([0 5 0]))
%!error <Arguments must be of type single.> voxsample (V, 2, single (1), single (1))
%!error <Input must be 3 dimensional> voxsample (ones (2, "single"), single (1), single (1), single (1))
