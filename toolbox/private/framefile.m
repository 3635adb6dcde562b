function file = framefile(output, k)
% FRAMEFILE  File name of the finished field of frame K in an output folder.
%
%   FILE = framefile(OUTPUT, K)
%
%   Only a finished field has this name: FLOWFRAME writes it under a
%   temporary name in the same folder and renames it, so that a frame that
%   fails or is cut off leaves nothing here.
%
%   See also FLOWFRAME, FLOWGATHER.

file = fullfile(output, sprintf('frame_%04d.nii', k));
end
