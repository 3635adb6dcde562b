function D = flatnoise(D, c)
% FLATNOISE  Descriptors with each volume's noise flat where it weighs on the levels.
%
%   D = flatnoise(D, C)
%
%   D = {fixed, moving}: the structural descriptors of the two volumes on
%   one grid (FLOWLEVEL 'describe'), returned with each volume's noise flat
%   (every channel 1) where the noise of one against the flat background of
%   the other would weigh on the levels.
%
%   A voxel of a volume is noise or background where its channels are alike
%   (their standard deviation below C.noisespread: a structure of no
%   direction, where an edge or a thin structure sets them apart). The
%   floor of the local variation does not make the noise of a scan flat: on
%   a skull-stripped brain with 2% noise its mean channel is 0.6 to 0.65
%   over the background, against 1 over the exactly flat background of a
%   clean scan, an offset as large as the brain's own edge over three
%   quarters of the volume, which the levels and the global motion move the
%   brain to explain (by 30 mm). So where that offset, the difference of
%   the two volumes' mean channels over the voxels that are background in
%   both, summed and divided by all the voxels, is C.backgroundoffset or
%   more (skull-stripped brains 0.13 to 0.28 on the bench's pairs, a whole
%   head with a gain and 3% noise 0.15, demo_contrast's head 0.10), each
%   volume's noise reads as flat, as its patches are alike there but for
%   the noise. Where it is less (the bench's whole heads in two contrasts:
%   0.056 to 0.062) the descriptors are left as they are: the noisy scan's
%   floor is higher there (its scalp and skull raise its fine-scale energy)
%   and the offset smaller, and a flat background costs the bench's moved
%   head nearly a third of its accuracy, in its outer voxels (its rigid
%   motion 0.75 -> 1.0 degrees off, and its vertex, 24 mm moved, 3 mm
%   short).
%
%   Example (inside DESCRIBEPYRAMID)
%     D = flatnoise({Dfixed, Dmoving}, flow3dconstants());
%
%   See also DESCRIBEPYRAMID, PROBEPYRAMID, FLOWLEVEL.

B = cell(1, 2);
for k = 1:2
  B{k} = std(D{k}, 0, 4) < c.noisespread;
end
both = B{1} & B{2};
offset = abs(mean(D{1}, 4) - mean(D{2}, 4));
if ~(sum(double(offset(both))) / numel(both) >= c.backgroundoffset)
  return;
end
for k = 1:2
  F = single(B{k});
  for j = 1:size(D{k}, 4)
    D{k}(:, :, :, j) = max(D{k}(:, :, :, j), F);
  end
end
end
