function [terms, keep] = levelterms(intensity, sizes, c)
% LEVELTERMS  The data term of each level for one of FLOW3D's intensities.
%
%   [TERMS, KEEP] = levelterms(INTENSITY, SIZES, C)
%
%   INTENSITY is 'same', 'local' or 'structure' ('auto' is resolved before:
%   see TWOCONTRASTS and TRIALMATCH), SIZES the levels' sizes, coarsest
%   first, C FLOW3DCONSTANTS. TERMS names the term of each level (see
%   DATATERM); KEEP is the share of the residual of no motion below which
%   the global motion is kept.
%   'same' and 'local' take their own term on every level. 'structure'
%   compares mapped intensities on the finest level and on any other of
%   C.mappedmin voxels or more, and descriptors on the rest: mapping a
%   volume by a function of its own needs the two scans' tissues apart, and
%   on a coarse level their partial volumes mix (CSF and white matter
%   averaged look like grey matter in a T1 and not in a T2), where the
%   descriptors hold better.
%
%   Example
%     terms = levelterms('structure', [8 8 8; 16 16 16], flow3dconstants())
%
%   See also DATATERM, TWOCONTRASTS, TRIALMATCH, LEVELPLAN.

nlev = size(sizes, 1);
keep = c.affinekeep;
switch intensity
  case {'same', 'local'}
    terms = repmat({intensity}, nlev, 1);
  case 'structure'
    terms = repmat({'descriptors'}, nlev, 1);
    mapped = prod(sizes, 2) >= c.mappedmin;
    mapped(end) = true;
    terms(mapped) = {'mapped'};
    keep = c.structurekeep;
  otherwise
    error('levelterms:intensity', 'levelterms: no intensity ''%s''.', intensity);
end
end
