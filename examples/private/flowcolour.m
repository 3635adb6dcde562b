function rgb = flowcolour(a, b, limit)
% FLOWCOLOUR  Colour code of a 2-D displacement (A across, B up): the hue is
% the direction, the saturation the length up to LIMIT (white: no motion).

angle = atan2(b, a);
hue = mod(angle / (2 * pi), 1);
saturation = min(sqrt(a.^2 + b.^2) / limit, 1);
rgb = hsv2rgb(cat(3, hue, saturation, ones(size(a))));
end
