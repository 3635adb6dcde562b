% FLOWLEVEL  flow3d's compiled voxel work (not for direct use).
%
%   [...] = flowlevel(arrays..., P)
%
%   The per-voxel work of FLOW3D, one call per step of the method: the
%   normalisation, noise estimate and pyramid of the two volumes; per warp,
%   the moving volume warped onto the fixed one by the current field (with
%   the correction of linear interpolation and, optionally, the fixed volume
%   matched to the warped intensities), the nine fields of the motion tensor,
%   weighed and integrated, the increment by FLOWRELAX's solver and the
%   field's update; the field carried to the next level and the field
%   returned; the rigid stage's normal equations. P, the last input, is the
%   parameter vector flow3d builds; its first value says what is computed
%   and which single arrays come before it. Its layout may change with any
%   release. The work is shared among threads, and the results are the same
%   bits for any number of them.
%
%   See also FLOW3D, FLOWRELAX, VOXSAMPLE.
