function trialshare(folder, names)
% TRIALSHARE  What 'auto''s trial adds to a call: 'auto' against the term it takes, forced.
%
%   trialshare(folder, names)
%
%   For each pair NAME that bench/alignpairs.py wrote into folder, runs
%   flow3d once with the defaults (to find the term 'auto' takes), then 3
%   times each, alternately, 'auto' and that term forced, on one thread
%   with 'spacing' the pair's voxel size, and prints the medians and their
%   ratio. Run it on one core (taskset -c N).
%
%   Example (from the repository, after building gcc-O2)
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth
%     addpath build/gcc-O2/octave bench
%     trialshare('/tmp/pairs', {'smooth'});
%
%   See also PAIRTIME, AUTOCHOICE.

if ischar(names)
  names = {names};
end
warning('off', 'flow3d:fit');
warning('off', 'flow3d:diverged');
small = rand(8, 8, 8, 'single');
flow3d(small, small, 'threads', 1);
for q = 1:numel(names)
  [I1, I2, ~, ~, h] = alignpair(folder, names{q});
  [~, ~, ~, info] = flow3d(I1, I2, 'spacing', h, 'threads', 1);
  ta = zeros(1, 3);
  tf = ta;
  for r = 1:3
    t = tic;
    flow3d(I1, I2, 'spacing', h, 'threads', 1);
    ta(r) = toc(t);
    t = tic;
    flow3d(I1, I2, 'spacing', h, 'threads', 1, 'intensity', info.intensity);
    tf(r) = toc(t);
  end
  fprintf('%-18s auto %.3f  %s forced %.3f  ratio %.3f\n', names{q}, median(ta), ...
          info.intensity, median(tf), median(ta) / median(tf));
end
end
