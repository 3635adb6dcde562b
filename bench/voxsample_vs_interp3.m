% VOXSAMPLE_VS_INTERP3  Time voxsample against interp3 and interpn on the same points.
%
% In one session, samples a 128^3 single volume at one point per voxel,
% moved by a smooth warp of up to two voxels (as a registration resamples an
% image), with voxsample, interp3(V, X, Y, Z, 'linear', 0) and
% interpn(V, Y, X, Z, 'linear', 0), and prints the median time per point of
% each over several runs and voxsample's lead. interp3 and interpn work in
% double here, as they are usually called; their results are a check of
% agreement within a single-precision tolerance, not a reference for
% voxsample's bits.
%
% Run from the repository after building the default configuration:
%   octave-cli --norc --no-history --path build/gcc-O2/octave bench/voxsample_vs_interp3.m
%
% See also voxsample, interp3, interpn.

n = 128;                                       % the volume is n^3
runs = 5;                                      % timed runs of each sampler

rand ('seed', 3);
V = single (rand (n, n, n));
[c, r, s] = meshgrid (1:n, 1:n, 1:n);          % columns, rows, slices
k = 2 * pi / n;
clampn = @(t) min (max (t, 1), n);
Y = single (clampn (r + 2 * sin (k * (c + 0.5 * s) + 0.3)));
X = single (clampn (c + 2 * sin (k * (s + 0.7 * r) + 1.1)));
Z = single (clampn (s + 2 * cos (k * (r + 0.3 * c))));
Vd = double (V);  Xd = double (X);  Yd = double (Y);  Zd = double (Z);
points = numel (X);

samplers = {
  'voxsample (single)',        @() voxsample (V, X, Y, Z)
  'interp3 linear, 0 (double)', @() interp3 (Vd, Xd, Yd, Zd, 'linear', 0)
  'interpn linear, 0 (double)', @() interpn (Vd, Yd, Xd, Zd, 'linear', 0)
};
ns = zeros (size (samplers, 1), 1);
results = cell (size (samplers, 1), 1);
for i = 1:size (samplers, 1)
  f = samplers{i, 2};
  results{i} = f ();                           % warm-up, and the values compared
  t = zeros (runs, 1);
  for j = 1:runs
    tic;
    out = f ();
    t(j) = toc;
  end
  ns(i) = median (t) / points * 1e9;
end

fprintf ('%d points in a %d^3 volume, median of %d runs\n\n', points, n, runs);
fprintf ('| sampler | ns/point | voxsample''s lead |\n|---|---|---|\n');
for i = 1:size (samplers, 1)
  fprintf ('| %s | %.1f | %.0fx |\n', samplers{i, 1}, ns(i), ns(i) / ns(1));
end

% Agreement with the double-precision samplers: single rounding of a blend of
% values in [0, 1] stays within a few units of 2^-24.
tolerance = 1e-5;
for i = 2:size (samplers, 1)
  d = max (abs (double (results{1}(:)) - results{i}(:)));
  if d <= tolerance
    verdict = 'agrees';
  else
    verdict = 'DIFFERS';
  end
  fprintf ('\nvoxsample vs %s: largest difference %.3g (tolerance %g): %s', ...
           samplers{i, 1}, d, tolerance, verdict);
end
fprintf ('\n');
