function files = headfiles(demo, folder, names)
% HEADFILES  The paths of mricron-data's templates names (a cell) for the demo
% named demo, from folder ('' finds it, see MRICRONDATA); {} after one line
% that says the demo is skipped, when mricron-data is not installed and no
% folder is given.
try
  files = cellfun(@(name) mricrondata(name, folder), names, 'UniformOutput', false);
catch err
  if ~isempty(folder) || ~strcmp(err.identifier, 'mricrondata:notfound')
    rethrow(err);
  end
  fprintf('%s: skipped, Debian''s mricron-data is not installed (apt-get install mricron-data)\n', demo);
  files = {};
end
end
