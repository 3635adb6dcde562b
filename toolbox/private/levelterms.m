function [terms, keep] = levelterms(intensity, sizes, c)
% LEVELTERMS  The data term of each level for one of FLOW3D's intensities.
%
%   [TERMS, KEEP] = levelterms(INTENSITY, SIZES, C)
%
%   INTENSITY is 'same', 'local' or 'structure' ('auto' is resolved before:
%   see TRIALTERMS), SIZES the levels' sizes, coarsest
%   first, C FLOW3DCONSTANTS. TERMS names the term of each level (see
%   DATATERM); KEEP is the share of the residual of no motion below which
%   the global motion is kept.
%   The choices are a table, a row each (a new intensity is a row): 'same'
%   and 'local' take their own term on every level. 'structure' compares
%   mapped intensities on the finest level and on any other of C.mappedmin
%   voxels or more, and descriptors on the rest: mapping a volume by a
%   function of its own needs the two scans' tissues apart, and on a coarse
%   level their partial volumes mix (CSF and white matter averaged look like
%   grey matter in a T1 and not in a T2), where the descriptors hold better.
%
%   Example
%     terms = levelterms('structure', [8 8 8; 16 16 16], flow3dconstants())
%
%   See also DATATERM, TRIALTERMS, LEVELPLAN.

% A row an intensity: the term of its coarse levels, that of its fine ones
% (the finest, and any other of C.mappedmin voxels or more) and its share
% for keeping the global motion.
table = {'same',      'same',        'same',   c.affinekeep
         'local',     'local',       'local',  c.affinekeep
         'structure', 'descriptors', 'mapped', c.structurekeep};
row = find(strcmp(table(:, 1), intensity));
if isempty(row)
  error('levelterms:intensity', 'levelterms: no intensity ''%s''.', intensity);
end
terms = repmat(table(row, 2), size(sizes, 1), 1);
fine = prod(sizes, 2) >= c.mappedmin;
fine(end) = true;
terms(fine) = table(row, 3);
keep = table{row, 4};
end
