function opt = optionpairs(caller, args, defaults, first)
% OPTIONPAIRS  The Name, Value options of a toolbox function, parsed.
%
%   OPT = optionpairs(CALLER, ARGS, DEFAULTS, FIRST)
%
%   ARGS is the caller's cell array of Name, Value pairs, DEFAULTS a cell
%   array {name, default, name, default, ...} of the options it takes and
%   FIRST the argument number of ARGS{1} in the caller's call (for the
%   message). OPT holds every option, given or default, as inputParser
%   gives them (names matched in any case). Raises CALLER:option for a list
%   that is not in pairs, a name that is not text, or an unknown name; the
%   values are the caller's to check (see CHECKARG).
%
%   Example (inside a toolbox function)
%     opt = optionpairs('flowinvert', {'iterations', 5}, {'iterations', 20, 'threads', 0}, 4);
%
%   See also CHECKARG, FLOW3DOPTIONS.

p = inputParser();
p.FunctionName = caller;
for k = 1:2:numel(defaults)
  p.addParameter(defaults{k}, defaults{k + 1});
end
if mod(numel(args), 2) ~= 0
  error([caller ':option'], '%s: options must come in Name, Value pairs.', caller);
end
for k = 1:2:numel(args)
  if ~((ischar(args{k}) && size(args{k}, 1) == 1) || (isstring(args{k}) && isscalar(args{k})))
    error([caller ':option'], '%s: option names must be text (argument %d is a %s).', ...
          caller, k + first - 1, class(args{k}));
  end
end
try
  p.parse(args{:});
catch err
  error([caller ':option'], '%s: %s', caller, regexprep(err.message, ['^' caller ': '], ''));
end
opt = p.Results;
end
