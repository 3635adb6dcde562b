function at = regioncentre(L, named)
% REGIONCENTRE  The voxel a figure's slices go through: the centre of the
% regions of the label map L numbered in named on the second and third
% axis, and of the first of them on the first (the sagittal slice through
% it, not between two).
[i1, i2, i3] = ind2sub(size(L), find(ismember(L, named)));
[first, ~, ~] = ind2sub(size(L), find(L == named(1)));
at = round([mean(first), mean(i2), mean(i3)]);
end
