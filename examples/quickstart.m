% Quick start: shift a small smooth volume with voxsample, then recover the
% shift with flowrelax from the volume's gradients.
%
% After building (./dev.sh run), from the repository, in Octave:
%   addpath(fullfile(pwd, 'build/gcc-O2/octave')); run('examples/quickstart.m')

n = [32 32 24];                                   % rows, columns, slices
[X, Y, Z] = meshgrid (single (1:n(2)), single (1:n(1)), single (1:n(3)));
c = (n + 1) / 2;
V = exp (-((Y - c(1)).^2 + (X - c(2)).^2 + (Z - c(3)).^2) / 30);   % a smooth blob

% The volume seen through a displacement of d voxels: W(p) = V(p + d).
d = [0.4, -0.3, 0.2];                             % along rows, columns, slices
W = voxsample (V, X + d(2), Y + d(1), Z + d(3));
fprintf ('voxsample: %dx%dx%d samples, class %s, values in [%.3f, %.3f]\n', ...
        size (W), class (W), min (W(:)), max (W(:)));

% Linearised brightness constancy: grad(V) . d + (V - W) = 0, as the motion
% tensor of [grad(V); V - W], with the increment (du, dv, dw) along rows,
% columns and slices.
[Ic, Ir, Is] = gradient (V);                      % columns, rows, slices
It = V - W;
z = zeros (n, 'single');
alpha = 0.0005;  omega = 1.9;  maxIterations = 500;
tic;
[du, dv, dw] = flowrelax (Ir.*Ir, Ir.*Ic, Ir.*Is, Ir.*It, Ic.*Ic, Ic.*Is, Ic.*It, ...
                          Is.*Is, Is.*It, z, z, z, maxIterations, alpha, omega, ...
                          n(1), n(2), n(3));
t = toc;

% The estimate where the blob has structure.
core = sqrt (Ir.^2 + Ic.^2 + Is.^2) > 0.02;
estimate = [mean(du(core)), mean(dv(core)), mean(dw(core))];
fprintf ('flowrelax: %d voxels in %.3f s\n', prod (n), t);
fprintf ('  true displacement      [% .3f % .3f % .3f]\n', d);
fprintf ('  mean estimate (core)   [% .3f % .3f % .3f] over %d voxels\n', estimate, nnz (core));
