function bad = replay(folder)
% REPLAY  flow3d on every recorded call, compared bit for bit with the record.
%
%   BAD = replay(FOLDER)
%
%   Loads each .mat file the recorder (recorder/flow3d.m) left in FOLDER,
%   runs the flow3d on the path on its inputs under its warning states, and
%   compares u, v, w, info (without times) bit for bit (typecast, so -0 and
%   NaN count), the error (identifier and message) and the last warning.
%   Prints a line per call that differs, saying in what (for info, which of
%   its fields), and a summary by
%   kind; BAD is the number of calls whose results or error differ.
%
%   Example (what flow3d_bits.sh runs)
%     bad = replay(fullfile(tempdir(), 'records'));
%
%   See also STRIPTIMES, ALLPATHS.

files = dir(fullfile(folder, '*.mat'));
bad = 0;
warned = 0;
for k = 1:numel(files)
  R = load(fullfile(folder, files(k).name));
  saved = warning();
  warning(R.wstate);
  lastwarn('');
  id = '';
  msg = '';
  u = [];
  v = [];
  w = [];
  info = [];
  try
    [u, v, w, info] = flow3d(R.I1, R.I2, R.args{:});
  catch err
    id = err.identifier;
    msg = err.message;
  end
  [wmsg, wid] = lastwarn();
  warning(saved);
  if ~isempty(info)
    info = striptimes(info);
  end
  what = {};
  names = {'u', 'v', 'w', 'info'};
  got = {u, v, w, info};
  was = {R.u, R.v, R.w, R.info};
  for q = 1:4
    if ~bitsame(got{q}, was{q})
      what{end+1} = names{q}; %#ok<AGROW>
      if q == 4 && isstruct(info) && isstruct(R.info) && isequal(fieldnames(info), fieldnames(R.info))
        % Which of info's fields differ.
        f = fieldnames(info);
        differ = f(cellfun(@(x) ~bitsame(info.(x), R.info.(x)), f));
        what{end} = sprintf('info (%s)', strjoin(differ', ' '));
      end
    end
  end
  if ~strcmp(id, R.id) || ~strcmp(msg, R.msg)
    what{end+1} = sprintf('error [%s|%s] was [%s|%s]', id, msg, R.id, R.msg); %#ok<AGROW>
  end
  if ~isempty(what)
    bad = bad + 1;
  end
  if ~strcmp(wid, R.wid) || ~strcmp(wmsg, R.wmsg)
    what{end+1} = sprintf('last warning [%s|%s] was [%s|%s]', wid, wmsg, R.wid, R.wmsg); %#ok<AGROW>
    warned = warned + 1;
  end
  if ~isempty(what)
    fprintf('DIFF %s: %s\n', files(k).name, strjoin(what, ', '));
  end
end
fprintf(['%d calls replayed: %d differ in u, v, w, info or the error; %d in the last ' ...
         'warning\n'], numel(files), bad, warned);
end

function same = bitsame(a, b)
% a and b of one class and size with the same bits (structs and cells field
% by field, element by element).
same = strcmp(class(a), class(b)) && isequal(size(a), size(b));
if ~same
  return;
end
if isstruct(a)
  f = fieldnames(a);
  same = isequal(f, fieldnames(b));
  for i = 1:numel(a)
    for j = 1:numel(f)
      same = same && bitsame(a(i).(f{j}), b(i).(f{j}));
    end
  end
elseif iscell(a)
  for i = 1:numel(a)
    same = same && bitsame(a{i}, b{i});
  end
elseif (isa(a, 'double') || isa(a, 'single')) && ~issparse(a)
  if ~isreal(a) || ~isreal(b)
    same = ~isreal(a) && ~isreal(b) && bitsame(real(a), real(b)) && bitsame(imag(a), imag(b));
  elseif isa(a, 'double')
    same = isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
  else
    same = isequal(typecast(a(:), 'uint32'), typecast(b(:), 'uint32'));
  end
else
  same = isequal(a, b);
end
end
