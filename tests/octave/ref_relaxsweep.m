function [du, dv, dw] = ref_relaxsweep (J11, J12, J13, J14, J22, J23, J24, J33, J34, ...
                                        u, v, w, maxIterations, alpha, omega, nx, ny, nz)
  % Plain transcription of the relaxation sweep with the double-precision
  % change sum, one operation per statement. Single operands give single
  % results rounded per operation; double() marks the steps done in double.
  nx = fix (nx);  ny = fix (ny);  nz = fix (nz);
  n = nx * ny * nz;
  du = zeros (n, 1, "single");  dv = du;  dw = du;
  s = 0;
  while (maxIterations > s)
    total = single (0);
    for z = 0:nz-1
      for y = 0:ny-1
        for x = 0:nx-1
          l = 1 + x + nx * y + nx * ny * z;
          du0 = du(l);  dv0 = dv(l);  dw0 = dw(l);
          exists = [x > 0, y > 0, x < nx-1, y < ny-1, z > 0, z < nz-1];
          index  = [l-1, l-nx, l+1, l+nx, l-nx*ny, l+nx*ny];
          P = zeros (1, 3, "single");
          for k = 1:6
            m = l;
            if (exists(k))
              m = index(k);
            end
            t = [u(m) + du(m), v(m) + dv(m), w(m) + dw(m)];
            if (k == 1)
              P = t;
            else
              P = P + t;
            end
          end
          P = P + single (-6) * [u(l), v(l), w(l)];
          L = single (double (P) * alpha);
          G = single (double ([J11(l), J22(l), J33(l)]) + alpha * 6);

          Ru = L(1);
          Ru = Ru - dv0 * J12(l);  Ru = Ru - dw0 * J13(l);  Ru = Ru - J14(l);
          du(l) = single (double (du0) * (1 - omega) + (omega / double (G(1))) * double (Ru));
          Rv = L(2);
          Rv = Rv - du(l) * J12(l);  Rv = Rv - dw0 * J23(l);  Rv = Rv - J24(l);
          dv(l) = single (double (dv0) * (1 - omega) + (omega / double (G(2))) * double (Rv));
          Rw = L(3);
          Rw = Rw - du(l) * J13(l);  Rw = Rw - dv(l) * J23(l);  Rw = Rw - J34(l);
          dw(l) = single (double (dw0) * (1 - omega) + (omega / double (G(3))) * double (Rw));

          d = double ([du(l) - du0, dv(l) - dv0, dw(l) - dw0]);
          c = sqrt ((d(1) * d(1) + d(2) * d(2)) + d(3) * d(3));
          total = single (double (total) + c);

          if (isnan (du(l))) du(l) = 0; end
          if (isnan (dv(l))) dv(l) = 0; end
          if (isnan (dw(l))) dw(l) = 0; end
        end
      end
    end
    if (double (total / single (n)) < 0.001)
      break;
    end
    s = s + 1;
  end
end
