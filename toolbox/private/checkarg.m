function x = checkarg(caller, name, x, varargin)
% CHECKARG  Check an argument of a toolbox function, rule by rule.
%
%   X = checkarg(CALLER, NAME, X, RULE, ...)
%
%   Applies the rules in order and raises the error of the first one X
%   fails, with the identifier CALLER:<kind> and a message that names NAME;
%   returns X, converted where a rule says so. The rules:
%     'numeric'        a numeric array (CALLER:class)
%     'numeric|logical' a numeric or logical array (CALLER:class)
%     'real'           not complex (CALLER:complex)
%     'nonempty'       not empty (CALLER:empty)
%     'finite'         no NaN or Inf, logical arrays always (CALLER:finite)
%     'finite single'  no NaN or Inf once converted to single, where the work
%                      is done: a finite double beyond 3.4e38 fails (CALLER:finite)
%     {'value', WHAT, OK}  the option NAME: a real numeric scalar for which
%                      OK(double(X)) holds, described by WHAT; X as double
%                      (CALLER:value)
%     'flag'           the option NAME: true or false (logical or numeric
%                      0/1 scalar); X as logical (CALLER:value)
%     {'choice', C}    the option NAME: one of the names in the cell array
%                      C, in any case; X in lower case (CALLER:value)
%
%   Example (inside a toolbox function)
%     checkarg('flow3d', 'I1', I1, 'numeric|logical', 'real', 'nonempty', 'finite');
%     alpha = checkarg('flow3d', 'alpha', alpha, {'value', 'a positive number', @(a) a > 0});
%
%   See also OPTIONPAIRS, CHECKFIELD.

for k = 1:numel(varargin)
  rule = varargin{k};
  if iscell(rule)
    kind = rule{1};
  else
    kind = rule;
  end
  switch kind
    case 'numeric'
      if ~isnumeric(x)
        error([caller ':class'], '%s: %s must be a numeric array, not %s.', caller, name, class(x));
      end
    case 'numeric|logical'
      if ~(isnumeric(x) || islogical(x))
        error([caller ':class'], '%s: %s must be a numeric or logical array, not %s.', ...
              caller, name, class(x));
      end
    case 'real'
      if ~isreal(x)
        error([caller ':complex'], '%s: %s must be real, not complex.', caller, name);
      end
    case 'nonempty'
      if isempty(x)
        error([caller ':empty'], '%s: %s must not be empty.', caller, name);
      end
    case 'finite'
      if ~islogical(x) && ~all(isfinite(x(:)))
        error([caller ':finite'], '%s: %s must not hold NaN or Inf.', caller, name);
      end
    case 'finite single'
      if ~islogical(x) && ~all(isfinite(single(x(:))))
        error([caller ':finite'], ['%s: %s must not hold NaN or Inf, nor a value beyond ' ...
              'single precision (3.4e38).'], caller, name);
      end
    case 'value'
      if ~(isnumeric(x) && isscalar(x) && isreal(x) && ~isnan(x) && rule{3}(double(x)))
        error([caller ':value'], '%s: the option ''%s'' must be %s.', caller, name, rule{2});
      end
      x = double(x);
    case 'flag'
      if ~((islogical(x) || isnumeric(x)) && isscalar(x) && isreal(x) && (x == 0 || x == 1))
        error([caller ':value'], '%s: the option ''%s'' must be true or false.', caller, name);
      end
      x = logical(x);
    case 'choice'
      choices = rule{2};
      if isstring(x) && isscalar(x)
        x = char(x);
      end
      if ~(ischar(x) && any(strcmpi(x, choices)))
        list = sprintf('''%s'', ', choices{1:end-1});
        error([caller ':value'], '%s: the option ''%s'' must be %s or ''%s''.', ...
              caller, name, regexprep(list, ', $', ''), choices{end});
      end
      x = lower(x);
    otherwise
      error('checkarg:rule', 'checkarg: no rule ''%s''.', kind);
  end
end
end
