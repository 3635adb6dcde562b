function t = threadsof(flow)
% THREADSOF  The threads of flow3d's voxel work for the options flow (a cell
% of Name, Value): its 'threads' option, or by default (0) the processors
% this process may use.
t = 0;
for k = find(strcmpi(flow(1:2:end), 'threads'))
  t = flow{2 * k};
end
if t == 0
  if exist('nproc', 'builtin') || exist('nproc', 'file')
    t = nproc();
  else
    t = feature('numcores');
  end
end
end
