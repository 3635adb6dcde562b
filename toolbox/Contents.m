% FLOWMEX  3-D motion estimation on single-precision volumes, exact to the bit
%
% Motion estimation
%   flow3d    - 3-D motion (displacement field) between two volumes, coarse to fine
%
% Compiled modules
%   flowrelax - Increment of a 3-D vector field by successive over-relaxation
%   voxsample - Trilinear sampling of a single-precision volume, 0 outside
%
% Type help NAME for the syntax, arguments and an example of each function.
