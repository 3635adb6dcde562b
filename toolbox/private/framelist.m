function s = framelist(k)
% FRAMELIST  Frame numbers as short text: runs of consecutive ones as ranges.
%
%   S = framelist(K)
%
%   K is a sorted row of whole numbers; framelist([2 3 4 7 9 10]) is
%   '2-4,7,9-10', which is also the form Slurm's --array takes.
%
%   See also FLOWGATHER.

s = '';
i = 1;
while i <= numel(k)
  j = i;
  while j < numel(k) && k(j + 1) == k(j) + 1
    j = j + 1;
  end
  if j > i
    part = sprintf('%d-%d', k(i), k(j));
  else
    part = sprintf('%d', k(i));
  end
  if isempty(s)
    s = part;
  else
    s = [s ',' part]; %#ok<AGROW>
  end
  i = j + 1;
end
end
