function rgb = colourkey(n, limit)
% COLOURKEY  The colour wheel of FLOWCOLOUR on an N x N image, LIMIT at its
% rim, white outside; rows run upwards (for axis xy).

t = linspace(-limit, limit, n);
[a, b] = meshgrid(t, t);
rgb = flowcolour(a, b, limit);
outside = repmat(sqrt(a.^2 + b.^2) > limit, [1 1 3]);
rgb(outside) = 1;
end
