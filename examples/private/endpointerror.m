function [E, none] = endpointerror(u, v, w, field, within, vs)
% ENDPOINTERROR  The end-point error of the field (u, v, w) against the known
% field (a cell of three arrays), in mm, over the voxels within (logical),
% for voxels of vs mm.
%
%   [E, NONE] = endpointerror(U, V, W, FIELD, WITHIN, VS)
%
%   E and NONE (the same for no motion: the known motion's length) are
%   structs: mean, p95 (the 95th percentile) and above2 (the share above
%   2 mm); NONE also max.

E = stats(sqrt((vs(1) * (u(within) - field{1}(within))).^2 + ...
               (vs(2) * (v(within) - field{2}(within))).^2 + ...
               (vs(3) * (w(within) - field{3}(within))).^2));
moved = sqrt((vs(1) * field{1}(within)).^2 + (vs(2) * field{2}(within)).^2 + ...
             (vs(3) * field{3}(within)).^2);
none = stats(moved);
none.max = max(moved);
end

function s = stats(e)
s = struct('mean', mean(double(e)), 'p95', quantile95(e), 'above2', mean(e > 2));
end

function q = quantile95(e)
% The 95th percentile of the values e >= 0 to a thousandth, from a histogram
% of bins of 0.001 (a sort of millions of values takes longer).
bins = floor(double(e(:)) * 1000) + 1;
counts = cumsum(accumarray(bins, 1));
q = (find(counts >= 0.95 * numel(e), 1) - 0.5) / 1000;
end
