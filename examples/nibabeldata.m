function file = nibabeldata(name, folder)
% NIBABELDATA  Path of an MRI sample file from nibabel's test data.
%
%   FILE = nibabeldata(NAME)
%   FILE = nibabeldata(NAME, FOLDER)
%
%   NAME is a file in the test data that ships with nibabel, e.g.
%   'anatomical.nii' (a T1 volume, 33x41x25), 'example4d.nii.gz' (two frames
%   of a functional run, 128x96x24) or 'functional.nii' (20 frames,
%   17x21x3). The folder is found from the installed package: a Python that
%   imports nibabel says where it lives, and the usual Debian location is
%   tried after that. FOLDER, when given and not empty, is used instead.
%
%   The data are nibabel's, not this toolbox's; on Debian they come with
%   python3-nibabel, elsewhere with 'pip install nibabel'.
%
%   Errors: nibabeldata:name (no NAME, or not a file name), nibabeldata:notfound.
%
%   Example:
%     V = niiread(nibabeldata('anatomical.nii'));
%
%   See also NIIREAD, DEMO_MRI.

if nargin < 1 || ~ischar(name) || isempty(name) || size(name, 1) ~= 1
  error('nibabeldata:name', ['nibabeldata: give the name of a file in nibabel''s test ' ...
        'data, e.g. nibabeldata(''anatomical.nii'')']);
end
if nargin >= 2 && ~isempty(folder)
  file = fullfile(folder, name);
  if ~exist(file, 'file')
    error('nibabeldata:notfound', 'nibabeldata: no %s in %s', name, folder);
  end
  return
end

candidates = {};
% Ask a Python that has nibabel where the package is. The commands are
% fixed; nothing from outside goes into them.
if ispc()
  pythons = {'python', 'py -3'};
else
  pythons = {'python3', '/usr/bin/python3', 'python'};
end
for k = 1:numel(pythons)
  [status, out] = system([pythons{k} ...
      ' -c "import os, nibabel; print(os.path.dirname(nibabel.__file__))" 2>&1']);
  if status == 0
    lines = strsplit(strtrim(out), sprintf('\n'));
    candidates{end+1} = fullfile(strtrim(lines{end}), 'tests', 'data'); %#ok<AGROW>
    break
  end
end
candidates{end+1} = '/usr/lib/python3/dist-packages/nibabel/tests/data';

for k = 1:numel(candidates)
  file = fullfile(candidates{k}, name);
  if exist(file, 'file')
    return
  end
end
error('nibabeldata:notfound', ...
      ['nibabeldata: %s not found in nibabel''s test data; install python3-nibabel ' ...
       '(Debian) or nibabel (pip), or give its folder'], name);
end
