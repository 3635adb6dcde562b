function [I1, I2, truth, mask, h, mm] = alignpair(folder, name)
% ALIGNPAIR  A pair as bench/alignpairs.py writes it in folder: the volumes,
% the true field (n x 3), the mask of the head, the voxel size h and whether
% the pair is in millimetres (mm). Used by the align*, autochoice,
% autoprobe and skullstripped scripts.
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
end

function V = readraw(file, n)
f = fopen(file, 'r');
V = reshape(fread(f, prod(n), 'float32=>single', 0, 'ieee-le'), n);
fclose(f);
end
