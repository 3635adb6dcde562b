function a = warpargs(f, L, T, scaling)
% WARPARGS  The parameters of a FLOWLEVEL warp of FLOW3D on the level L.
%
%   A = warpargs(F, L, T, SCALING)
%
%   As Name, Value pairs, for the level L (an entry of LEVELPLAN): the
%   moving volume sampled at the field F*(u, v, w) beyond the global motion
%   T (a 3-by-4 map of the level's subscripts, [] for none), the data term
%   only where the level's mask is 1 (all, for none), less the second-order
%   error of linear interpolation; with a term that matches intensities, the
%   fixed volume matched to it over the level's window (as long in
%   millimetres along every axis), and mapped first over the term's bins;
%   SCALING how FLOWLEVEL scales the volumes ([] for volumes scaled
%   already).
%
%   Example (inside FLOW3D)
%     a = warpargs(0, plan(end), [], []);
%
%   See also DESCEND, LEVELPLAN, FLOWLEVEL.

a = {'factor', double(f), 'motion', T, 'mask', L.mask, 'correct', L.correct, ...
     'local', L.term.local, 'window', L.window, 'shrink', L.shrink, ...
     'bins', L.term.bins, 'scaling', scaling, 'threads', L.threads};
end
