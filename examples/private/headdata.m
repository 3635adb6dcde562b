function H = headdata(demo, folder)
% HEADDATA  mricron-data's whole-head T1 and its atlas, for the demo named
% demo: a struct with T1 (ch2.nii.gz, single), hdr (its header, NIIREAD's),
% labels (aal.nii.gz, on the same grid) and names (the atlas's 116 region
% names, aal.nii.txt), from the templates folder folder ('' finds it, see
% MRICRONDATA); [] after one line that says the demo is skipped, when
% mricron-data is not installed and no folder is given.
H = [];
try
  files = cellfun(@(name) mricrondata(name, folder), {'ch2.nii.gz', 'aal.nii.gz', 'aal.nii.txt'}, ...
                  'UniformOutput', false);
catch err
  if ~isempty(folder) || ~strcmp(err.identifier, 'mricrondata:notfound')
    rethrow(err);
  end
  fprintf('%s: skipped, Debian''s mricron-data is not installed (apt-get install mricron-data)\n', demo);
  return
end
[T1, hdr] = niiread(files{1});
H.T1 = single(T1);
T1 = [];
H.hdr = hdr;
H.labels = niiread(files{2});
H.names = labelnames(files{3}, 116);
if ~isequal(size(H.labels), size(H.T1))
  error([demo ':data'], '%s: %s and %s are not on one grid', demo, files{1}, files{2});
end
end
