function [engine, workers] = parallelengine(workers, tasks)
% PARALLELENGINE  How independent tasks run here: parcellfun, parfor, or one after another.
%
%   [ENGINE, WORKERS] = parallelengine(WORKERS, TASKS)
%
%   Chooses how to spread TASKS independent tasks over WORKERS workers. In
%   Octave: 'parcellfun' (from the parallel package, Debian octave-parallel,
%   loaded here) when more than one worker is asked for and the package
%   loads; WORKERS [] means one per core, up to one per task. In MATLAB:
%   'parfor' when more than one worker is asked for and the Parallel
%   Computing Toolbox is installed; WORKERS [] means the pool's own size
%   (Inf, as parfor takes it). Otherwise 'sequential', with WORKERS 0.
%   parfor (k = 1:n, WORKERS) runs as a plain loop in the 'sequential' case
%   in either host, so callers need only two branches.
%
%   Example:
%     [engine, workers] = parallelengine([], 19)
%
%   See also FLOWSERIES, PARCELLFUN, PARFOR.

engine = 'sequential';
if exist('OCTAVE_VERSION', 'builtin')
  if isempty(workers)
    workers = min(nproc(), tasks);
  end
  if workers > 1 && loadparallel()
    engine = 'parcellfun';
  end
else
  if isempty(workers)
    workers = Inf;          % parfor takes the pool's size
  end
  if workers > 1 && ~isempty(ver('parallel'))
    engine = 'parfor';
  end
end
if strcmp(engine, 'sequential')
  workers = 0;
end
end

function ok = loadparallel()
% True when Octave's parallel package loads.
try
  pkg('load', 'parallel');
  ok = exist('parcellfun', 'file') ~= 0;
catch
  ok = false;
end
end
