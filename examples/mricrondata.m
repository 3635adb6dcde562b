function file = mricrondata(name, folder)
% MRICRONDATA  Path of a template from Debian's mricron-data (whole-head T1, atlases).
%
%   FILE = mricrondata(NAME)
%   FILE = mricrondata(NAME, FOLDER)
%
%   NAME is a file in the templates folder of Debian's mricron-data package,
%   e.g. 'ch2.nii.gz' (a whole-head T1 of one brain, 181x217x181 voxels of
%   1 mm), 'aal.nii.gz' (an atlas of 116 regions on the same grid) or
%   'aal.nii.txt' (the regions' names). The folder is the package's
%   /usr/share/mricron/templates, or where the installed package lists the
%   file (dpkg -L mricron-data). FOLDER, when given and not empty, is used
%   instead.
%
%   The data are the package's, not this toolbox's (Debian:
%   apt-get install mricron-data).
%
%   Errors: mricrondata:name (no NAME, or not a file name),
%   mricrondata:notfound.
%
%   Example:
%     [T1, hdr] = niiread(mricrondata('ch2.nii.gz'));
%
%   See also NIIREAD, DEMO_HEAD, NIBABELDATA.

if nargin < 1 || ~ischar(name) || isempty(name) || size(name, 1) ~= 1 ...
    || any(name == '/') || any(name == '\')
  error('mricrondata:name', ['mricrondata: give the name of a file in mricron-data''s ' ...
        'templates, e.g. mricrondata(''ch2.nii.gz'')']);
end
if nargin >= 2 && ~isempty(folder)
  file = fullfile(folder, name);
  if ~exist(file, 'file')
    error('mricrondata:notfound', 'mricrondata: no %s in %s', name, folder);
  end
  return
end

file = fullfile('/usr/share/mricron/templates', name);
if exist(file, 'file')
  return
end
% Elsewhere, where the package manager put it. The command is fixed; the
% name is only compared with what it lists.
if ~ispc()
  [status, out] = system('dpkg -L mricron-data 2>/dev/null');
  if status == 0
    listed = strsplit(out, sprintf('\n'));
    for k = 1:numel(listed)
      candidate = strtrim(listed{k});
      [~, base, ext] = fileparts(candidate);
      if strcmp([base ext], name) && exist(candidate, 'file')
        file = candidate;
        return
      end
    end
  end
end
error('mricrondata:notfound', ...
      'mricrondata: %s not found; install Debian''s mricron-data (apt-get install mricron-data) or give its folder', ...
      name);
end
