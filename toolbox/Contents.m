% FLOWMEX  3-D motion estimation on single-precision volumes, exact to the bit
%
% Motion estimation
%   flow3d    - 3-D motion (displacement field) between two volumes, coarse to fine
%
% From the shell
%   flowreg - Register two NIfTI scans from the shell: field, inverse, warped scan, Jacobian, affine, figure, report
%
% Using a field
%   flowwarp     - Warp a volume or a label map by a displacement field of FLOW3D
%   flowjacobian - Jacobian determinant of the map x -> x + d(x) of a displacement field
%   flowinvert   - Inverse of a displacement field of FLOW3D, by fixed-point iteration
%   flowcompose  - Compose two displacement fields: A to B, then B to C, gives A to C
%   flowshow     - The check of a registration: three orthogonal slices of the pair, the warped scan, the field
%
% Series of frames (one file per frame; local workers or a batch array)
%   flowseries     - Motion of every frame of a 4-D series against a reference, one file per frame
%   flowframe      - Motion of one frame of a planned series, written to the frame's own file
%   flowgather     - Gather the fields of a series' frames, or say which frames are missing
%   parallelengine - How independent tasks run here: parcellfun, parfor, or one after another
%
% NIfTI files
%   flowresample - Resample a volume onto the voxel grid of another header, through both affines
%   niiread   - Read a NIfTI-1 or NIfTI-2 volume (.nii or .nii.gz) and its geometry
%   niiwrite  - Write a volume and its geometry as a NIfTI-1 or NIfTI-2 file (.nii or .nii.gz)
%   flowread  - Read a NIfTI displacement field into voxels
%   flowwrite - Write a displacement field as a NIfTI displacement image for ITK-based tools
%   affinewrite - Write flow3d's global motion as an ITK transform file (LPS millimetres)
%   affineread  - Read an affine ITK transform file as a 4x4 map in LPS millimetres, or in voxels of a grid
%
% Compiled modules
%   flowrelax - Increment of a 3-D vector field by successive over-relaxation
%   voxsample - Trilinear sampling of a single-precision volume, 0 outside
%   flowlevel - flow3d's compiled voxel work (not for direct use)
%
% Type help NAME for the syntax, arguments and an example of each function.
