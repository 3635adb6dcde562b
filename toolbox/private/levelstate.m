function S = levelstate(affine)
% LEVELSTATE  The state of FLOW3D's estimate before its coarsest level.
%
%   S = levelstate(AFFINE)
%
%   The state DESCEND starts from: no field yet (u, v, w empty, at 0), the
%   global motion AFFINE (4x4), no level run (levels, with the fields of
%   info.levels), none kept, none diverged, no level in progress (open).
%
%   Example (inside FLOW3D)
%     S = levelstate(eye(4));
%
%   See also DESCEND, TRIALTERMS.

S = struct('u', [], 'v', [], 'w', [], 'at', 0, 'affine', affine, ...
           'levels', struct('size', {}, 'warps', {}, 'sweeps', {}, 'ran', {}, 'time', {}, ...
                            'solver', {}, 'before', {}, 'after', {}), ...
           'kept', 0, 'diverged', 0, 'why', '', 'open', []);
end
