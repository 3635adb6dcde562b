function names = labelnames(file, count)
% LABELNAMES  Names of the labels 1..COUNT of a label map, from a text file
% of lines "value name ..." (as mricron's aal.nii.txt); 'label N' for a
% value the file does not name, or for all of them when FILE is ''.

names = arrayfun(@(k) sprintf('label %d', k), 1:count, 'UniformOutput', false);
if isempty(file)
  return
end
text = fileread(file);
lines = regexp(text, '[^\r\n]+', 'match');
for k = 1:numel(lines)
  t = regexp(lines{k}, '^\s*(\d+)\s+(\S+)', 'tokens', 'once');
  if ~isempty(t)
    value = str2double(t{1});
    if value >= 1 && value <= count
      names{value} = t{2};
    end
  end
end
end
