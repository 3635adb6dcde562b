function alignsummary(R)
% ALIGNSUMMARY  How well each measure of ALIGNMEASURE ranks the fields as their true error does.
%
%   alignsummary(R)
%
%   R is ALIGNMEASURE's output (several runs' concatenated). For each
%   measure prints, pair by pair: the term it would choose among 'same',
%   'local' and 'structure' (ok when that term's true error is within 10%,
%   or 0.01, of the best of the three), the fields worse than no motion by
%   their true error that it does not flag (a measure worse than no
%   motion's: "miss"), the fields better than no motion that it flags
%   ("false"), and with a probe, the probe's choice (p:, then = where it is
%   the full size's choice by the same measure, ~ where not). Then the
%   totals: choices within 10%, misses, false flags, probe choices within
%   10%, probe choices equal to the full size's.
%
%   Example
%     S = load('/tmp/out/R0.mat'); alignsummary(S.R)
%
%   See also ALIGNMEASURE.

terms = {'same', 'local', 'structure'};
names = R(1).measures;
lower = strcmp(names, 'mind');
fprintf('%-20s %-9s %-8s', 'pair', 'best', 'EPE');
for j = 1:numel(names)
  fprintf(' | %-24s', names{j});
end
fprintf('\n');
tot = zeros(numel(names), 5);
for p = 1:numel(R)
  r = R(p);
  it = cellfun(@(t) find(strcmp(r.rows, t)), terms);
  e = r.epe(it);
  [eb, b] = min(e);
  fprintf('%-20s %-9s %-8.4f', r.name, terms{b}, eb);
  none = find(strcmp(r.rows, 'none'));
  for j = 1:numel(names)
    m = r.meas(:, j);
    if lower(j)
      m = -m;
    end
    [~, c] = max(m(it));
    ok = e(c) <= max(1.1 * eb, eb + 0.01);
    worse = r.epe > r.epe(none) * 1.0001;
    flagged = m < m(none);
    rest = (1:numel(r.rows))' ~= none;
    miss = sum(worse & ~flagged & rest);
    false = sum(~worse & flagged & rest & r.epe < r.epe(none) * 0.9999);
    probe = '';
    pok = NaN;
    if ~isempty(r.pmeas)
      pt = cellfun(@(t) find(strcmp(r.prows, t)), terms);
      pm = r.pmeas(:, j);
      if lower(j)
        pm = -pm;
      end
      [~, pc] = max(pm(pt));
      pok = e(pc) <= max(1.1 * eb, eb + 0.01);
      same = '=';
      if pc ~= c
        same = '~';
      end
      probe = sprintf(' p:%s%s', terms{pc}(1:2), same);
      tot(j, 5) = tot(j, 5) + (pc == c);
    end
    tot(j, 1:4) = tot(j, 1:4) + [ok, miss, false, pok];
    fprintf(' | %-3s %-2s m%d f%d%-8s', terms{c}(1:min(3, end)), okstr(ok), miss, false, probe);
  end
  fprintf('\n');
end
fprintf('\n%-10s %8s %8s %8s %8s %8s\n', 'measure', 'choice', 'missed', 'false', 'probe', 'p=full');
for j = 1:numel(names)
  fprintf('%-10s %5d/%-2d %8d %8d %5d/%-2d %5d/%-2d\n', names{j}, tot(j, 1), numel(R), tot(j, 2), tot(j, 3), ...
          tot(j, 4), numel(R), tot(j, 5), numel(R));
end
end

function s = okstr(ok)
s = 'no';
if ok
  s = 'ok';
end
end
