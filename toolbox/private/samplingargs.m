function nearest = samplingargs(fn, name, V, method)
% SAMPLINGARGS  The checks FLOWWARP and FLOWRESAMPLE share before any work.
%
%   NEAREST = samplingargs(FN, NAME, V, METHOD)
%
%   METHOD must be 'linear' or 'nearest' (any case, char or string) and V,
%   called NAME in the messages, a real, non-empty numeric or logical array;
%   errors FN:method, FN:class, FN:complex and FN:empty. NEAREST is true for
%   'nearest'.
if isstring(method) && isscalar(method)
  method = char(method);
end
if ~(ischar(method) && size(method, 1) == 1 && any(strcmpi(method, {'linear', 'nearest'})))
  error([fn ':method'], '%s: method must be ''linear'' or ''nearest''.', fn);
end
nearest = strcmpi(method, 'nearest');
if ~(isnumeric(V) || islogical(V))
  error([fn ':class'], '%s: %s must be a numeric or logical array, not %s.', fn, name, class(V));
end
if ~isreal(V)
  error([fn ':complex'], '%s: %s must be real, not complex.', fn, name);
end
if isempty(V)
  error([fn ':empty'], '%s: %s must not be empty.', fn, name);
end
end
