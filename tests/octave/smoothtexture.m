function f = smoothtexture (r, c, s)
  % Smooth (wavelengths of 17 to 30 voxels), with structure along every
  % axis and no symmetry between them.
  f = sin (0.3 * r + 0.2 * c) + cos (0.25 * c - 0.28 * s) ...
      + sin (0.33 * s + 0.17 * r) + 0.5 * sin (0.13 * (r + c + s));
end
