function d = framemotion(fixed, frame, mask, voxelsize, k, frames, flow)
% FRAMEMOTION  Mean displacement of one frame against a fixed one, in mm.
%
%   D = framemotion(FIXED, FRAME, MASK, VOXELSIZE, K, FRAMES, FLOW)
%
%   Runs flow3d(FIXED, FRAME, FLOW{:}) and returns the mean of u, v and w
%   over MASK, times VOXELSIZE (1x3, mm): a 1x3 row along rows, columns and
%   slices. Prints one progress line naming frame K of FRAMES. DEMO_SERIES
%   hands it to its parallel workers, which need it in a file of its own.
%
%   Example:
%     V = single(niiread(nibabeldata('functional.nii')));
%     d = framemotion(V(:,:,:,1), V(:,:,:,2), true(17, 21, 3), [4 4 8], 2, 20, {})
%
%   See also DEMO_SERIES, FLOW3D.

started = tic;
[u, v, w] = flow3d(fixed, frame, flow{:});
d = [mean(u(mask)), mean(v(mask)), mean(w(mask))] .* voxelsize;
% One write per line, so that the lines of parallel workers do not mix.
line = sprintf('frame %2d of %d: mean displacement [%7.3f %7.3f %7.3f] mm, %.2f s\n', ...
               k, frames, d, toc(started));
fprintf('%s', line);
if exist('OCTAVE_VERSION', 'builtin')
  fflush(stdout);           % a worker's line appears when its frame is done
end
end
