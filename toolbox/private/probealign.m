function m = probealign(B, A, L, S, n, tovoxels, c)
% PROBEALIGN  How well a field of intensity 'auto''s trial aligns the probe level.
%
%   M = probealign(B, A, L, S, N, TOVOXELS, C)
%
%   The normalised gradient fields (FLOWLEVEL 'align', C.alignedge) of the
%   fixed volume A and the moving volume B of the level L (an entry of
%   LEVELPLAN, whose mask, weights of the gradients' components and
%   threads it takes), B at the points of the field of the state S
%   (DESCEND; at L's size, held times 1/TOVOXELS) beyond its global motion
%   (on the full-size grid of size N). The
%   measure is the same for any intensity scale of either volume: the
%   volumes of any pyramid of the pair serve. From 0 to 1, higher is
%   better.
%
%   Example (inside TRIALTERMS)
%     m = probealign(P.moving{q}, P.fixed{q}, plan(q), S, n, single(0.1), c);
%
%   See also TRIALTERMS, FLOWLEVEL, LEVELAFFINE.

m = flowlevel('align', B, A, S.u, S.v, S.w, 'factor', double(tovoxels), ...
              'motion', levelaffine(S.affine, n, L.size), 'mask', L.mask, 'edge', c.alignedge, ...
              'axes', L.alignaxes, 'threads', L.threads);
end
