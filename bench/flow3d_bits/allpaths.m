function allpaths(texts, mode)
% ALLPATHS  flow3d on pairs that take every path of it (bench/flow3d_bits.sh).
%
%   allpaths(TEXTS, MODE)
%
%   Runs flow3d on a table of pairs: one contrast, a smooth gain, two
%   contrasts, each with intensity 'auto', 'same', 'local' and
%   'structure', with and without a mask (logical and 0/1), with 'affine'
%   off, 'sigma' > 0, voxels that are not cubic, single and double inputs,
%   several thread counts; a rigid motion (kept); 2-D and thin pairs,
%   degenerate shapes and every other option; a pair that diverges; a pair
%   large enough that 'structure' maps intensities on a level besides the
%   finest. Under the recorder each call is saved (see REPLAY). Then the
%   display text of 'iter' and 'level' (times taken out) is saved to the
%   file TEXTS (MODE 'save') or compared with it (MODE 'compare').
%
%   Example (from the source tree, with a build and tests/octave on the path)
%     allpaths(fullfile(tempdir(), 'texts.mat'), 'save');
%
%   See also REPLAY, STRIPTIMES.

state = warning();
  warning('off', 'flow3d:diverged');
  warning('off', 'flow3d:fit');
  [I1, I2] = shiftedpair([36 40 32], [0.7, -0.4, 0.3]);
  [r, c, s] = ndgrid(1:36, 1:40, 1:32);
  G = I2 .* (1 + 0.3 * sin(r / 15 + c / 20));     % a smooth gain: 'auto' may take 'local'
  T2 = 3000 - 2 * I2 .^ 2 + 0.3 * I2;           % another contrast
  dist = sqrt((r - 18) .^ 2 + (c - 20) .^ 2 + (s - 16) .^ 2);
  M = dist < 14;
  o = {};
  pairs = {{I1, I2}, {I1, G}, {I1, T2}};
  for p = 1:numel(pairs)
    A = pairs{p}{1}; B = pairs{p}{2};
    for way = {'auto', 'same', 'local', 'structure'}
      flow3d(A, B, 'intensity', way{1});
      flow3d(A, B, 'intensity', way{1}, 'mask', M);
      flow3d(single(A), single(B), 'intensity', way{1});
      flow3d(single(A), single(B), 'intensity', way{1}, 'mask', double(M), 'affine', false);
      flow3d(A, B, 'intensity', way{1}, 'affine', false, 'sigma', 1);
      flow3d(A, B, 'intensity', way{1}, 'spacing', [1 1 2.5], 'threads', 3);
      flow3d(single(A), single(B), 'intensity', way{1}, 'spacing', [2 1 1], 'sigma', 0.7);
    end
  end
  for t = {1, 2, 7, 0}
    flow3d(I1, G, 'threads', t{1});
    flow3d(single(I1), single(T2), 'threads', t{1}, 'mask', M);
  end
  % A rigid motion: rotation and shift (the global motion kept).
  n = [48 52 40];
  [r, c, s] = ndgrid(1:n(1), 1:n(2), 1:n(3));
  a = 0.08; ctr = (n + 1) / 2;
  R = [cos(a) -sin(a) 0; sin(a) cos(a) 0; 0 0 1];
  y = R * ([r(:) c(:) s(:)]' - ctr') + ctr' + [1.5; -1; 0.7];
  J1 = smoothtexture(r, c, s);
  J2 = reshape(smoothtexture(y(1, :), y(2, :), y(3, :)), n);
  flow3d(J1, J2);
  flow3d(J1, J2, 'affine', false);
  flow3d(J1, J2, 'spacing', [1.2 1.2 2]);
  flow3d(J1, 500 - J2 .^ 3, 'intensity', 'auto');
  flow3d(single(J1), single(J2), 'intensity', 'structure', 'mask', reshape(y(1, :) > 10, n));
  % 2-D, thin, degenerate shapes, options.
  [K1, K2] = shiftedpair([40 48 1], [0.4, -0.3, 0]);
  flow3d(K1, K2); flow3d(K1, K2, 'intensity', 'structure'); flow3d(K1, -K2);
  [K1, K2] = shiftedpair([40 48 3], [0.4, -0.3, 0]);
  flow3d(K1, K2); flow3d(K1, K2, 'spacing', [1 1 4]);
  for opts = {{'robust', false}, {'rho', 0}, {'sigma', 1}, {'levels', 1, 'warps', 4}, ...
              {'scale', 0.7, 'sweeps', Inf}, {'omega', 1, 'alpha', 0.05}, ...
              {'warps', 3, 'levels', 2}, ...
              {'scale', 0.97}, {'sweeps', 3}, {'rho', 0.5, 'alpha', 0.02, 'intensity', 'local'}}
    flow3d(I1, I2, opts{1}{:});
    flow3d(I1, T2, opts{1}{:});
  end
  rand('seed', 7);
  for sz = {[1 1], [1 9], [9 1], [2 3], [5 1 4], [1 6 5], [2 2 2], [3 17 2], [16 2 9], [4 4 4]}
    A = rand(sz{1}); B = rand(sz{1});
    flow3d(A, B); flow3d(A, A); flow3d(A, B, 'intensity', 'structure');
  end
  flow3d(zeros(4, 4, 4, 'single'), zeros(4, 4, 4, 'single'));
  flow3d(uint8(100 + 50 * I1), uint8(100 + 50 * I2));
  flow3d(I1, I2, 'mask', dist < 3);
  one = false(size(I1)); one(18, 20, 16) = true;
  flow3d(I1, I2, 'mask', one);
  [r, c, s] = ndgrid(1:12, 1:14, 1:10);
  C = mod(r * 37 + c .^ 2 * 11 + s .* r * 5, 17) / 17;
  flow3d(I1(1:12, 1:14, 1:10), C);
  % A large structure pair: levels of 2^18 voxels or more besides the finest are mapped.
  [L1, L2] = shiftedpair([132 128 130], [1.3, -0.8, 0.6]);
  flow3d(single(L1), single(1 - L2 .^ 2), 'intensity', 'structure', 'levels', 4);
  flow3d(single(L1), single(1 - L2 .^ 2), 'levels', 4, 'threads', 4);
  % The display text (timings taken out).
  [I1, I2] = shiftedpair([36 40 32], [0.7, -0.4, 0.3]);
  [r, c] = ndgrid(1:36, 1:40, 1:32);
  G = I2 .* (1 + 0.3 * sin(r / 15 + c / 20));
  strip = @(t) regexprep(t, '[0-9.]+ s', 's');
  shown = {};
  for d = {'iter', 'level'}
    for way = {'auto', 'structure', 'local'}
      call = 'flow3d(I1, G, ''display'', d{1}, ''intensity'', way{1});';
      shown{end+1} = strip(evalc(call)); %#ok<AGROW>
    end
  end
  warning(state);
  if strcmp(mode, 'save')
    save('-binary', texts, 'shown');
  else
    R = load(texts);
    same = cellfun(@isequal, shown, R.shown);
    fprintf('display texts: %d of %d the same\n', sum(same), numel(same));
  end
end
