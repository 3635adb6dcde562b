function file = demofigure(folder, name, S)
% DEMOFIGURE  A demo's figure of two scans (HEADFIGURE of the views S) drawn
% to the file name in folder, and a line that says where; '' and nothing
% drawn when folder is ''.
file = '';
if ~isempty(folder)
  file = fullfile(folder, name);
  headfigure(file, S);
  fprintf('figure: %s\n', file);
end
end
