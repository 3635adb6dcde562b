function M = autoprobe_measure(P, plans, states, probe, tovoxels, c, edges, sigma)
% AUTOPROBE_MEASURE  The trial's fields measured on the probe level and each finer one (AUTOPROBE).
%
%   M = autoprobe_measure(P, PLANS, STATES, PROBE, TOVOXELS, C, EDGES, SIGMA)
%
%   Called inside a copy of TRIALTERMS (AUTOPROBE puts it in the copy's
%   private folder, beside CARRY and LEVELAFFINE): each state of STATES
%   (the trial's 'same', 'local', 'structure', at level PROBE) carried to
%   each level q = PROBE..nlev of the pyramid P and measured there by
%   FLOWLEVEL 'align' on P's volumes of level q with the mask of PLANS{1}(q)
%   and each edge scale of EDGES, both volumes smoothed first by a Gaussian
%   of SIGMA voxels where SIGMA > 0. M.align(level, edge, term); M.levels,
%   M.edges, M.probe, M.nlev, M.margin (C.trialmargin), M.seconds (the time
%   of each level's three measures at edge 1, on the plan's threads).
%
%   Example (inside the copy of TRIALTERMS)
%     M = autoprobe_measure(P, plans, states, probe, tovoxels, c, [0.5 1 2], 0);
%
%   See also AUTOPROBE, TRIALTERMS, FLOWLEVEL.

nlev = size(P.sizes, 1);
n = P.sizes(nlev, :);
levels = probe:nlev;
M = struct('levels', levels, 'edges', edges, 'probe', probe, 'nlev', nlev, ...
           'margin', c.trialmargin, 'align', NaN(numel(levels), numel(edges), 3), ...
           'seconds', NaN(1, numel(levels)));
for i = 1:numel(levels)
  q = levels(i);
  L = plans{1}(q);
  A = P.fixed{q};
  B = P.moving{q};
  if sigma > 0
    A = flowlevel('smooth', A, 'sigma', sigma, 'threads', L.threads);
    B = flowlevel('smooth', B, 'sigma', sigma, 'threads', L.threads);
  end
  for k = 1:3
    % Each term's own plan carries its field (the grids are the same).
    S = carry(states{k}, plans{k}, q);
    motion = levelaffine(S.affine, n, L.size);
    for e = 1:numel(edges)
      t = tic;
      M.align(i, e, k) = flowlevel('align', B, A, S.u, S.v, S.w, ...
                                   'factor', double(tovoxels), 'motion', motion, ...
                                   'mask', L.mask, 'edge', edges(e), 'axes', L.alignaxes, ...
                                   'threads', L.threads);
      if edges(e) == 1
        if k == 1
          M.seconds(i) = 0;
        end
        M.seconds(i) = M.seconds(i) + toc(t);
      end
    end
  end
end
end
