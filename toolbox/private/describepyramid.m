function P = describepyramid(P, plan, c, threads, done)
% DESCRIBEPYRAMID  The descriptors in place of the volumes on their levels.
%
%   P = describepyramid(P, PLAN, C, THREADS)
%   P = describepyramid(P, PLAN, C, THREADS, DONE)
%
%   On the levels of PLAN whose data term is 'descriptors' (see DATATERM),
%   the pyramid P (FLOW3DPYRAMID) holds the structural descriptors of the
%   full-size volumes (FLOWLEVEL 'describe', C.patch its patch) reduced to
%   the level, in place of the volumes. Each volume's local variation is
%   held above C.structurefloor times the square of its fine-scale energy,
%   so that where one volume shows only noise (the background of a clean
%   scan and a noisy one) its descriptor is near the flat one of the other.
%   The finest level is never one of them: the descriptors are made at the
%   size of the second finest. With DONE, levels 1 to DONE are left as they
%   are (intensity 'auto' has run them, see TRIALTERMS), and where no
%   finer level compares descriptors none are made. Where one volume's noise
%   against the other's flat background weighs on the levels (a
%   skull-stripped brain), each volume's noise reads as flat (FLATNOISE).
%
%   Example (inside FLOW3D)
%     P = describepyramid(P, plan, flow3dconstants(), 0);
%
%   See also FLOW3DPYRAMID, DATATERM, FLOWLEVEL.

nlev = numel(plan);
terms = [plan.term];
described = [terms.descriptors];
if nargin > 4
  described(1:done) = false;
end
if ~any(described)
  return;
end
n = plan(nlev).size;
sides = {'fixed', 'moving'};
D = cell(1, 2);
for k = 1:2
  V = P.(sides{k}){nlev};
  fine = flowlevel('noise', V, 'floor', 1e30, 'threads', threadsfor(n, threads));
  D{k} = flowlevel('describe', V, 'sigma', c.patch, 'floor', c.structurefloor * fine(1) ^ 2, ...
                   'size', plan(nlev - 1).size, 'threads', threadsfor(n, threads));
  V = [];
end
D = flatnoise(D, c);
for k = 1:2
  V = P.(sides{k});
  for q = nlev-1:-1:find(described, 1)
    if q < nlev - 1
      D{k} = reduce(D{k}, plan(q).size, threads);
    end
    if described(q)
      V{q} = D{k};
    end
  end
  D{k} = [];
  P.(sides{k}) = V;
  V = [];
end
end
