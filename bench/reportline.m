function reportline(text, file)
% REPORTLINE  Prints a line of a bench script's results, and appends it to a file when one is named.
%
%   reportline(text, file)
%
%   Example
%     reportline('head-smooth  epe 0.0894', '');      % printed only
%
%   See also PAIRERROR.

fprintf('%s\n', text);
if ~isempty(file)
  f = fopen(file, 'a');
  fprintf(f, '%s\n', text);
  fclose(f);
end
end
