function [means, counts, dice] = regionstats(L, V, count, other)
% REGIONSTATS  Per label 1..COUNT of the label map L: the mean of V over
% the label's voxels (NaN where it has none) and the voxel count; with a
% second label map OTHER, also each label's Dice overlap with it,
% 2 |A & B| / (|A| + |B|) (NaN where neither holds the label). One pass of
% accumarray per sum, so 116 regions of a whole head cost about what one
% does.

in = L >= 1 & L <= count;
keys = double(L(in));
counts = accumarray(keys, 1, [count 1]);
means = NaN(count, 1);
if ~isempty(V)
  sums = accumarray(keys, double(V(in)), [count 1]);
  means(counts > 0) = sums(counts > 0) ./ counts(counts > 0);
end
dice = [];
if nargin >= 4
  theirs = accumarray(double(other(other >= 1 & other <= count)), 1, [count 1]);
  both = accumarray(double(L(in & L == other)), 1, [count 1]);
  dice = 2 * both ./ (counts + theirs);
end
end
