function info = striptimes(info)
% STRIPTIMES  flow3d's info without its times (which change from run to run).
%
%   INFO = striptimes(INFO)
%
%   Removes info.time and the fields time and solver of info.levels.
%
%   Example
%     [~, ~, ~, info] = flow3d(rand(8, 8, 8), rand(8, 8, 8));  info = striptimes(info);
%
%   See also REPLAY.

info = rmfield(info, 'time');
info.levels = rmfield(info.levels, {'time', 'solver'});
end
