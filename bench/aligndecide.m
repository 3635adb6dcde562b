function aligndecide(R)
% ALIGNDECIDE  The choice of a data term by a measure, with a margin, and the warnings it would raise.
%
%   aligndecide(R)
%
%   R is ALIGNMEASURE's output (with 'probe'). Prints:
%   - for each measure and relative margin delta, the pairs on which the rule
%     "take 'same'; take 'local', then 'structure', only where its measure is
%     better than the best so far by more than delta of it" gives a term more
%     than 10% (and 0.01) worse than the best one, at full size and at the
%     probe;
%   - for each measure, the comparisons of every term's field with no motion
%     and with the global motion alone where the measure disagrees with the
%     true error (a field worse by the error but not by the measure: missed;
%     better by the error but worse by the measure: false);
%   - the probe's times against those of one 'auto' run, and the choices of
%     NGF-like measures (margin 3e-4) and LCR at the probe and at full size.
%
%   Example
%     R = []; for c = 0:3, S = load(sprintf('/tmp/out/R%d.mat', c)); R = [R, S.R]; end
%     aligndecide(R)
%
%   See also ALIGNMEASURE, ALIGNSUMMARY.

terms = {'same', 'local', 'structure'};
for name = R(1).measures
  j = find(strcmp(R(1).measures, name{1}));
  for delta = [0 1e-4 3e-4 1e-3 2e-3 5e-3]
    ok = 0; okp = 0; bad = {}; badp = {};
    for p = 1:numel(R)
      r = R(p);
      it = cellfun(@(t) find(strcmp(r.rows, t)), terms);
      e = r.epe(it); eb = min(e);
      for pr = 1:2
        if pr == 1, m = r.meas(it, j); else
          pt = cellfun(@(t) find(strcmp(r.prows, t)), terms); m = r.pmeas(pt, j); end
        if strcmp(name{1}, 'mind'), m = -m; end
        c = 1;
        for q = 2:3
          if m(q) > m(c) + delta * abs(m(c)), c = q; end
        end
        good = e(c) <= max(1.1 * eb, eb + 0.01);
        if pr == 1, ok = ok + good; if ~good, bad{end+1} = sprintf('%s(%s %.3g/%.3g)', r.name, terms{c}(1:2), e(c), eb); end
        else okp = okp + good; if ~good, badp{end+1} = sprintf('%s(%s)', r.name, terms{c}(1:2)); end, end
      end
    end
    fprintf('%-5s margin %.0e: full %2d/%d, probe %2d/%d   full fails: %s | probe fails: %s\n', name{1}, delta, ok, numel(R), okp, numel(R), strjoin(bad, ' '), strjoin(badp, ' '));
  end
end

for name = R(1).measures
  j = find(strcmp(R(1).measures, name{1}));
  miss = {}; fa = {}; n = 0;
  for p = 1:numel(R)
    r = R(p); m = r.meas(:, j); if strcmp(name{1}, 'mind'), m = -m; end
    refs = find(strcmp(r.rows, 'none') | strncmp(r.rows, 'global', 6))';
    for k = find(ismember(r.rows, {'same', 'local', 'structure'}))
      for q = refs
        n = n + 1;
        worse = r.epe(k) > r.epe(q) * 1.0001; better = r.epe(k) < r.epe(q) * 0.9999;
        if worse && ~(m(k) < m(q)), miss{end+1} = sprintf('%s:%s<%s', r.name, r.rows{k}, r.rows{q}); end
        if better && m(k) < m(q), fa{end+1} = sprintf('%s:%s<%s', r.name, r.rows{k}, r.rows{q}); end
      end
    end
  end
  fprintf('  %-5s %d comparisons; missed %d: %s\n        false %d: %s\n', name{1}, n, numel(miss), strjoin(miss, ' '), numel(fa), strjoin(fa, ' '));
end

probed = intersect({'ngf', 'lcr', 'ngf1', 'lcr1', 'ngfh'}, R(1).measures, 'stable');
fprintf('%-20s %6s %6s %6s | %6s %6s %6s | %6s %6s | %s\n', 'pair', 'p-same', 'p-loc', 'p-str', 'f-same', 'f-loc', 'f-str', 'probe/', 'auto', ['probe->full: ' strjoin(probed, ', ') ' (ngf* margin 3e-4)']);
tot = zeros(1, 2);
agree = zeros(1, numel(probed));
for p = 1:numel(R)
  r = R(p);
  it = cellfun(@(t) find(strcmp(r.rows, t)), terms);
  pt = cellfun(@(t) find(strcmp(r.prows, t)), terms);
  ia = find(strcmp(r.rows, 'auto'));
  ps = r.ptime(pt); fs = r.ftime(it);
  ch = '';
  for name = probed
    j = find(strcmp(r.measures, name{1}));
    delta = 3e-4 * strncmp(name{1}, 'ngf', 3);
    c = zeros(1, 2);
    for pr = 1:2
      if pr == 1, m = r.pmeas(pt, j); else, m = r.meas(it, j); end
      c(pr) = 1;
      for q = 2:3, if m(q) > m(c(pr)) + delta * abs(m(c(pr))), c(pr) = q; end, end
    end
    ch = [ch sprintf('%s->%s  ', terms{c(1)}(1:2), terms{c(2)}(1:2))];
    q = find(strcmp(probed, name{1}));
    agree(q) = agree(q) + (c(1) == c(2));
  end
  fprintf('%-20s %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f | %6.2f %6.2f | %s\n', r.name, ps, fs, sum(ps) / r.ftime(ia), r.ftime(ia), ch);
  tot(1) = tot(1) + sum(ps); tot(2) = tot(2) + r.ftime(ia);
end
fprintf('probe = full choice (of %d):', numel(R));
C = [probed; num2cell(agree)];
fprintf(' %s %d', C{:});
fprintf('; all probes %.1f s against all auto runs %.1f s (%.2f)\n', tot(1), tot(2), tot(1) / tot(2));
end
