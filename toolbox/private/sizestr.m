function s = sizestr(n)
% SIZESTR  Extents as text, e.g. [3 4 5] -> '3x4x5', for error messages.
s = sprintf('%dx', n);
s = s(1:end-1);
end
