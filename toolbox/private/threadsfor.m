function t = threadsfor(m, threads)
% THREADSFOR  The threads of a FLOWLEVEL call of FLOW3D on a grid of size m.
%
%   T = threadsfor(M, THREADS)
%
%   THREADS (the option 'threads'), or 1 for a call on (or making) fewer
%   than 64 k voxels (the coarse levels, most of the global motion's steps),
%   where starting more threads costs more than they save.
%
%   Example
%     threadsfor([16 16 16], 0)   % 1
%
%   See also LEVELPLAN, FLOWLEVEL.

t = threads;
if prod(m) < 2^16
  t = 1;
end
end
