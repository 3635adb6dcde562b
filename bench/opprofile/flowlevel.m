function varargout = flowlevel(op, varargin)
% FLOWLEVEL  (bench/opprofile) The toolbox's module, each call timed by operation and size.
%
%   Stands in for the module in a copy of a build's Octave folder (where
%   bench/opprofile.sh renames the module flowlevel_timed): calls it with
%   the same arguments and adds the call's seconds to the global
%   OPPROFILE under the operation's name, the size of its first volume and
%   OPPROFILE.phase (a label the caller may set, '' by default).
%
%   See also OPPROFILEPAIR.

global OPPROFILE
if ~isstruct(OPPROFILE)
  OPPROFILE = struct('keys', {{}}, 'time', [], 'calls', [], 'phase', '');
end
t = tic;
[varargout{1:max(nargout, 1)}] = flowlevel_timed(op, varargin{:});
e = toc(t);
sz = '';
for k = 1:numel(varargin)
  if isnumeric(varargin{k}) && numel(varargin{k}) > 1
    s = size(varargin{k});
    s(end+1:3) = 1;
    sz = sprintf('%dx%dx%d', s(1:3));
    break;
  end
end
key = strtrim(sprintf('%s %s %s', OPPROFILE.phase, op, sz));
i = find(strcmp(OPPROFILE.keys, key));
if isempty(i)
  OPPROFILE.keys{end+1} = key;
  OPPROFILE.time(end+1) = 0;
  OPPROFILE.calls(end+1) = 0;
  i = numel(OPPROFILE.keys);
end
OPPROFILE.time(i) = OPPROFILE.time(i) + e;
OPPROFILE.calls(i) = OPPROFILE.calls(i) + 1;
end
