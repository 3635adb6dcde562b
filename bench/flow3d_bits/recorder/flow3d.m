function varargout = flow3d(I1, I2, varargin)
% FLOW3D  Recording stand-in for flow3d (bench/flow3d_bits.sh only).
%
%   [u, v, w, info] = flow3d(I1, I2, Name, Value, ...)
%
%   Runs flow3d_before (the flow3d of the tree before a change, renamed by
%   flow3d_bits.sh) and saves, one .mat file a call in the folder
%   $FLOW3D_BITS_RECORDS: the inputs, u, v, w and info (without its times),
%   the error raised, the last warning and the warning states the call ran
%   under. Returns what flow3d_before returns and raises what it raises.
%
%   Example (what flow3d_bits.sh runs)
%     setenv('FLOW3D_BITS_RECORDS', tempdir());  % with flow3d_before on the path
%     [u, v, w] = flow3d(rand(8, 8, 8), rand(8, 8, 8));
%
%   See also REPLAY, ALLPATHS.

persistent count
if isempty(count)
  count = 0;
end
count = count + 1;
file = sprintf('%s/%d_%05d.mat', getenv('FLOW3D_BITS_RECORDS'), getpid(), count);
args = varargin;
wstate = warning();
lastwarn('');
id = '';
msg = '';
u = [];
v = [];
w = [];
info = [];
failed = [];
try
  [u, v, w, info] = flow3d_before(I1, I2, varargin{:});
catch err
  id = err.identifier;
  msg = err.message;
  failed = err;
end
[wmsg, wid] = lastwarn();
if ~isempty(info)
  info = striptimes(info);
end
save('-binary', file, 'I1', 'I2', 'args', 'u', 'v', 'w', 'info', 'id', 'msg', 'wmsg', 'wid', ...
     'wstate');
if ~isempty(failed)
  rethrow(failed);
end
out = {u, v, w, info};
varargout = out(1:max(1, nargout));
end
