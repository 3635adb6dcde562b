function [I1, I2] = shiftedpair (n, d)
  % I2(x + d) = I1(x) for a constant shift d (rows, columns, slices).
  [r, c, s] = ndgrid (1:n(1), 1:n(2), 1:n(3));
  I1 = smoothtexture (r, c, s);
  I2 = smoothtexture (r - d(1), c - d(2), s - d(3));
end
