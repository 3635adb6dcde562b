function V = reduce(V, m, threads)
% REDUCE  A volume of FLOW3D's pyramid reduced to the grid of size m.
%
%   V = reduce(V, M, THREADS)
%
%   V smoothed against aliasing on the axes that shrink, then sampled at
%   the centres of the coarser voxels of the grid of size M (FLOWLEVEL
%   'reduce'), on THREADSFOR(M, THREADS) threads.
%
%   Example
%     V = reduce(rand(16, 16, 16, 'single'), [8 8 8], 1);
%
%   See also FLOW3DPYRAMID, FLOWLEVEL.

V = flowlevel('reduce', V, 'size', m, 'threads', threadsfor(m, threads));
end
