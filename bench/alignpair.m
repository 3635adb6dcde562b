function [I1, I2, truth, mask, h, mm, scale] = alignpair(folder, name)
% ALIGNPAIR  A pair as bench/alignpairs.py writes it in folder: the volumes,
% the true field (n x 3), the mask of the head, the voxel size h, whether
% the pair is in millimetres (mm) and the scale that takes its errors in
% voxels to the pair's units (h where mm, else [1 1 1]; see PAIRERROR).
% Used by the align*, autochoice, autoprobe, contrasttime, pairtime,
% trialshare and skullstripped scripts.
f = fopen(fullfile(folder, [name '.txt']), 'r');
meta = fscanf(f, '%f');
fclose(f);
n = meta(1:3)';
h = meta(4:6)';
mm = meta(7) ~= 0;
I1 = readraw(fullfile(folder, [name '_I1.raw']), n);
I2 = readraw(fullfile(folder, [name '_I2.raw']), n);
truth = readraw(fullfile(folder, [name '_truth.raw']), [n 3]);
mask = readraw(fullfile(folder, [name '_mask.raw']), n) ~= 0;
scale = [1 1 1];
if mm
  scale = h;
end
end

function V = readraw(file, n)
f = fopen(file, 'r');
V = reshape(fread(f, prod(n), 'float32=>single', 0, 'ieee-le'), n);
fclose(f);
end
