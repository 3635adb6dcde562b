function Q = probepyramid(P, plan, probe, c, threads)
% PROBEPYRAMID  The levels of intensity 'structure' up to the probe, made at the probe's size.
%
%   Q = probepyramid(P, PLAN, PROBE, C, THREADS)
%
%   What 'auto''s trial of 'structure' (TRIALTERMS) runs on, levels 1 to
%   PROBE of PLAN (its 'structure' plan, LEVELPLAN), made from the pyramid
%   P of the volumes scaled together (FLOW3DPYRAMID) with no work at full
%   size: on the levels whose data term is 'descriptors', the structural
%   descriptors of level PROBE's volumes (FLOWLEVEL 'describe', C.patch;
%   the local variation held above C.structurefloor times the square of
%   the fine-scale energy of the volume described; each volume's noise
%   flat where it weighs on the levels, FLATNOISE), reduced to each coarser
%   level; on the others (mapped intensities, on levels of C.mappedmin
%   voxels or more), the level's volumes each scaled on its own, by the
%   mean and deviation at full size that P holds (P.centre, P.spread).
%   The descriptor is the same for any scale and offset of the volume, so
%   the volumes scaled together serve. Q has P's fields sizes, fixed,
%   moving and scaling (the levels beyond PROBE empty).
%
%   Example (inside FLOW3D)
%     Q = probepyramid(P, plan, numel(plan) - 2, flow3dconstants(), 0);
%
%   See also TRIALTERMS, DESCRIBEPYRAMID, FLOW3DPYRAMID.

nlev = size(P.sizes, 1);
terms = [plan.term];
described = [terms.descriptors];
Q = struct('sizes', P.sizes, 'fixed', {cell(nlev, 1)}, 'moving', {cell(nlev, 1)}, ...
           'scaling', {cell(nlev, 1)});
m = P.sizes(probe, :);
sides = {'fixed', 'moving'};
D = cell(1, 2);
if any(described(1:probe))
  for k = 1:2
    V = P.(sides{k}){probe};
    fine = flowlevel('noise', V, 'floor', 1e30, 'threads', threadsfor(m, threads));
    D{k} = flowlevel('describe', V, 'sigma', c.patch, ...
                     'floor', c.structurefloor * fine(1) ^ 2, 'size', m, ...
                     'threads', threadsfor(m, threads));
  end
  D = flatnoise(D, c);
end
for k = 1:2
  V = P.(sides{k});
  W = cell(nlev, 1);
  for q = probe:-1:1
    if q < probe && ~isempty(D{k})
      D{k} = reduce(D{k}, P.sizes(q, :), threads);
    end
    if described(q)
      W{q} = D{k};
    else
      W{q} = (V{q} - single(P.centre(k))) / single(P.spread(k));
    end
  end
  D{k} = [];
  Q.(sides{k}) = W;
end
end
