function top = robustmax(V)
% ROBUSTMAX  The 99.5th percentile of V's values (a display range that a few
% bright voxels do not squash), from a sort: prctile is not core MATLAB.

s = sort(double(V(:)));
top = s(max(1, round(0.995 * numel(s))));
if top <= 0
  top = max(s(end), 1);
end
end
