function term = dataterm(name)
% DATATERM  A data term of FLOW3D's levels: one row of the table of terms.
%
%   TERM = dataterm(NAME)
%
%   The terms a level may compare its volumes by, each a row:
%     name         'same': the intensities as scaled; 'local': the fixed
%                  volume matched to the warped moving one by a gain and
%                  offset over a window; 'descriptors': the structural
%                  descriptors of both volumes (FLOWLEVEL 'describe') in
%                  place of their intensities; 'mapped': the fixed volume
%                  mapped by a function of its own intensities (the mean of
%                  the warped moving volume over bins of the fixed one's
%                  values), then matched as 'local'
%     local        whether the warps match intensities over a window
%     bins         the bins of the map (0: none)
%     descriptors  whether the level's volumes are the descriptors
%     epsilon      the width of the robust (Charbonnier) weight, in units
%                  of the scaled volumes (the descriptors' channels lie in
%                  [0, 1])
%     alpha        the smoothness weight, times alpha
%     warps        the warps, times the option 'warps'
%     finest       on the finest level: the warps, times the option
%                  'warps' (rounded), and the sweep cap of each of their
%                  solves, times that level's (rounded, at least 1).
%                  'mapped' re-fits its map of the fixed volume at each
%                  warp: on the finest level, where a warp costs most, more
%                  warps of shorter solves follow the map better than the
%                  same sweeps in fewer (measured on the bench's pairs of
%                  two contrasts, bench/skullstripped_results.md)
%     rigid        the term the global motion is estimated by on a level of
%                  this term: 'local' levels are compared unmatched there,
%                  as 'same' (so the defaults were measured), the others by
%                  their own term
%     hint         what the warning flow3d:fit suggests when the finest
%                  level, of this term, fits worse than no motion
%   A new term is a row here and, where its warps need one, a kernel of
%   FLOWLEVEL.
%
%   Example
%     t = dataterm('mapped');  t.bins
%
%   See also LEVELTERMS, LEVELPLAN, FLOW3D.

one = ['''intensity'', ''structure'' for scans of two contrasts, ''intensity'', ' ...
       '''local'' for a gain between them, or a larger ''alpha'''];
two = 'a larger ''alpha'' or fewer ''levels''';
%              name           local  bins descriptors epsilon alpha warps finest      rigid          hint
table = {'same',        false,  0,   false,      0.2,    1,    1,    [1 1],      'same',        one
         'local',       true,   0,   false,      0.2,    1,    1,    [1 1],      'same',        one
         'descriptors', false,  0,   true,       0.05,   64,   1,    [1 1],      'descriptors', two
         'mapped',      true,   64,  false,      0.2,    16,   2,    [2.5 0.45], 'mapped',      two};
row = find(strcmp(table(:, 1), name));
if isempty(row)
  error('dataterm:name', 'dataterm: no data term ''%s''.', name);
end
fields = {'name', 'local', 'bins', 'descriptors', 'epsilon', 'alpha', 'warps', 'finest', 'rigid', ...
          'hint'};
term = cell2struct(table(row, :), fields, 2);
end
