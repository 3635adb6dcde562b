function run_flow3d(n, file1, file2, fileuvw, filetime, warmup, repeat, varargin)
% RUN_FLOW3D  The Octave side of flow3d_peers.py: reads two float32 volumes of
% size n, times repeat calls of flow3d on them (options from varargin) and
% writes u, v, w and the median seconds.
I1 = readvolume(file1, n);
I2 = readvolume(file2, n);
% A first call, not timed, loads the modules and parses flow3d.m; with
% warmup it is a whole call on the pair, as the peers get.
if warmup
  flow3d(I1, I2, varargin{:});
else
  % (A 'mask' cut to the same corner, all in where that leaves none.)
  small = varargin;
  for k = find(strcmpi(small(1:2:end), 'mask')) * 2
    small{k} = small{k}(1:8, 1:8, 1:8);
    if ~any(small{k}(:))
      small{k} = [];
    end
  end
  flow3d(I1(1:8, 1:8, 1:8), I2(1:8, 1:8, 1:8), small{:});
end
seconds = zeros(1, repeat);
for k = 1:repeat
  t = tic;
  [u, v, w] = flow3d(I1, I2, varargin{:});
  seconds(k) = toc(t);
end
seconds = median(seconds);
f = fopen(fileuvw, 'w');
fwrite(f, [u(:); v(:); w(:)], 'float32', 0, 'ieee-le');
fclose(f);
f = fopen(filetime, 'w');
fprintf(f, '%.6f\n', seconds);
fclose(f);
end

function V = readvolume(file, n)
f = fopen(file, 'r');
V = reshape(fread(f, prod(n), 'float32=>single', 0, 'ieee-le'), n);
fclose(f);
end
