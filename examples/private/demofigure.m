function file = demofigure(folder, name, I1, I2, u, v, w, varargin)
% DEMOFIGURE  A demo's figure of two scans and their field (FLOWSHOW, with
% its options) drawn to the file name in folder, and a line that says where;
% '' and nothing drawn when folder is ''.
file = '';
if ~isempty(folder)
  if ~exist(folder, 'dir')
    mkdir(folder);
  end
  file = fullfile(folder, name);
  flowshow(I1, I2, u, v, w, 'file', file, varargin{:});
  fprintf('figure: %s\n', file);
end
end
