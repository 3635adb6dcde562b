function text = jsontext(x, indent)
% JSONTEXT  A value as indented JSON text: structs as objects, struct arrays
% and cells as arrays, text as strings, numbers as numbers (vectors and
% matrices as arrays of rows; NaN and Inf, which JSON lacks, as null),
% logicals as true and false. jsonencode of some hosts cannot indent.
if nargin < 2
  indent = '';
end
inner = [indent '  '];
if isstruct(x) && isscalar(x)
  names = fieldnames(x);
  if isempty(names)
    text = '{}';
    return
  end
  parts = cell(1, numel(names));
  for k = 1:numel(names)
    parts{k} = sprintf('%s"%s": %s', inner, names{k}, jsontext(x.(names{k}), inner));
  end
  text = sprintf('{\n%s\n%s}', strjoin(parts, sprintf(',\n')), indent);
elseif isstruct(x) || iscell(x)
  if isempty(x)
    text = '[]';
    return
  end
  parts = cell(1, numel(x));
  for k = 1:numel(x)
    if iscell(x)
      parts{k} = [inner jsontext(x{k}, inner)];
    else
      parts{k} = [inner jsontext(x(k), inner)];
    end
  end
  text = sprintf('[\n%s\n%s]', strjoin(parts, sprintf(',\n')), indent);
elseif ischar(x)
  s = strrep(x(:)', '\', '\\');
  s = strrep(s, '"', '\"');
  s = strrep(s, sprintf('\n'), '\n');
  s = strrep(s, sprintf('\t'), '\t');
  s = regexprep(s, '[\x00-\x1f]', ' ');
  text = ['"' s '"'];
elseif islogical(x) && isscalar(x)
  words = {'false', 'true'};
  text = words{x + 1};
elseif (isnumeric(x) || islogical(x)) && isscalar(x)
  if ~isfinite(x)
    text = 'null';
  elseif x == round(x) && abs(x) < 1e15
    text = sprintf('%d', x);
  else
    text = sprintf('%.6g', x);
  end
elseif (isnumeric(x) || islogical(x)) && isvector(x)
  parts = arrayfun(@(e) jsontext(e), double(x(:)'), 'UniformOutput', false);
  text = ['[' strjoin(parts, ', ') ']'];
elseif isnumeric(x) && ndims(x) == 2 && ~isempty(x)
  rows = cell(1, size(x, 1));
  for r = 1:size(x, 1)
    rows{r} = jsontext(x(r, :));
  end
  text = ['[' strjoin(rows, ', ') ']'];
else
  text = '[]';
end
end
