function t = alignfit_time(folder, name, reps)
% ALIGNFIT_TIME  Seconds of whole flow3d runs on one pair of bench/alignpairs.py.
%
%   T = alignfit_time(FOLDER, NAME, REPS)
%
%   flow3d(I1, I2, 'spacing', h, 'threads', 1) on the pair NAME of FOLDER,
%   REPS times after a first small call that loads the modules; T the
%   seconds of each run, their median printed. Run two Octaves side by side
%   on two cores, one with each flow3d on its path, to compare them.
%
%   Example
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth
%     addpath build/gcc-O2/octave bench
%     alignfit_time('/tmp/pairs', 'smooth', 5);
%
%   See also ALIGNFIT, FLOW3D.

[A, B, ~, ~, h] = alignpair(folder, name);
n = size(A);
n(end+1:3) = 1;
flow3d(A(1:8, 1:8, 1:min(8, n(3))), B(1:8, 1:8, 1:min(8, n(3))), 'threads', 1);
t = zeros(1, reps);
for k = 1:reps
  tic;
  flow3d(A, B, 'spacing', h, 'threads', 1);
  t(k) = toc;
end
fprintf('%s: median %.3f s of %s\n', name, median(t), mat2str(t, 3));
end
