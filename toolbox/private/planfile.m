function file = planfile(output)
% PLANFILE  File name of the series plan in an output folder of FLOWSERIES.
%
%   FILE = planfile(OUTPUT)
%
%   See also SERIESPLAN, FRAMEFILE.

file = fullfile(output, 'series.mat');
end
