% FLOWLEVEL  flow3d's compiled work on one pyramid level (not for direct use).
%
%   [W, It, M] = flowlevel(B, A, u, v, w, P)
%   res = flowlevel(B, A, u, v, w, P)
%   [J11, J12, J13, J14, J22, J23, J24, J33, J34, res] = flowlevel(B, A, u, v, w, P)
%
%   The per-voxel work of FLOW3D between two FLOWRELAX calls: the moving
%   volume B warped onto the fixed volume A by the field (u, v, w), its
%   residual (optionally against A matched to the warped intensities), and
%   the nine fields of the motion tensor, weighed and integrated. P is the
%   parameter vector that flow3d builds; its layout may change with any
%   release. The work is shared among threads, and the results are the same
%   bits for any number of them.
%
%   See also FLOW3D, FLOWRELAX, VOXSAMPLE.
