function [file, folder, gz] = niifilename(file, caller)
% NIIFILENAME  Check a NIfTI file name to write: its folder, and whether it is gzipped.
%
%   [FILE, FOLDER, GZ] = niifilename(FILE, CALLER)
%
%   FILE must be a text row ending in .nii or .nii.gz (any case) in a folder
%   that exists; FILE comes back as text, FOLDER is that folder ('.' for a
%   bare name). Raises CALLER:file otherwise.

if isstring(file) && isscalar(file)
  file = char(file);
end
if ~ischar(file) || size(file, 1) ~= 1
  error([caller ':file'], '%s: FILE must be a file name ending in .nii or .nii.gz.', caller);
end
lower_ = lower(file);
gz = numel(file) > 7 && strcmp(lower_(end-6:end), '.nii.gz');
if ~gz && ~(numel(file) > 4 && strcmp(lower_(end-3:end), '.nii'))
  error([caller ':file'], '%s: FILE must end in .nii or .nii.gz (it is ''%s'').', caller, file);
end
folder = fileparts(file);
if isempty(folder)
  folder = '.';
end
if ~exist(folder, 'dir')
  error([caller ':file'], '%s: the folder %s does not exist.', caller, folder);
end
end
