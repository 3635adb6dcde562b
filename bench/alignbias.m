function alignbias(file, n)
% ALIGNBIAS  How trilinear interpolation biases NGF towards fields of fractional shifts on noisy pairs.
%
%   alignbias(file, n)
%
%   Reads the float32 volume of size n in file (a pair's I1 written by
%   bench/alignpairs.py), makes pairs without motion (I2 = I1 with Gaussian
%   noise of 0, 0.02 and 0.05, and a second contrast sin(3 I1) with the same
%   noise) and prints NGF (as ALIGNMEASURE's) of I1 and I2 shifted by s
%   voxels along every axis (trilinear, VOXSAMPLE) for s = 0, 0.25, 0.5, 1,
%   plain and with both volumes smoothed by a Gaussian of 0.7, 1 and 1.5
%   voxels. The truth is s = 0: a measure that scores s > 0 higher rewards a
%   field for blurring the noise.
%
%   Example
%     alignbias('/tmp/pairs/head-smooth_I1.raw', [121 145 121])
%
%   See also ALIGNMEASURE.

f = fopen(file, 'r');
I1 = reshape(fread(f, prod(n), 'float32=>single', 0, 'ieee-le'), n);
fclose(f);
randn('seed', 3);
sigmas = [0.7 1 1.5];
for noise = [0 0.02 0.05]
  I2 = I1 + single(noise * randn(size(I1)));
  J2 = single(sin(3 * double(I1)) + noise * randn(size(I1)));
  for s = [0 0.25 0.5 1.0]
    a = zeros(numel(sigmas) + 1, 2);
    a(1, :) = [ngf(I1, shifted(I2, s)), ngf(I1, shifted(J2, s))];
    for q = 1:numel(sigmas)
      sm = @(V) flowlevel('smooth', single(V), 'sigma', sigmas(q), 'threads', 1);
      a(q + 1, :) = [ngf(sm(I1), sm(shifted(I2, s))), ngf(sm(I1), sm(shifted(J2, s)))];
    end
    fprintf(['noise %.2f shift %.2f: one contrast %.5f (smoothed 0.7/1/1.5: %.5f %.5f %.5f), ' ...
             'two contrasts %.5f (%.5f %.5f %.5f)\n'], noise, s, a(:, 1), a(:, 2));
  end
end
end

function W = shifted(V, s)
n = size(V);
[r, c, z] = ndgrid(single(1:n(1)), single(1:n(2)), single(1:n(3)));
W = voxsample(single(V), min(max(c + s, 1), n(2)), min(max(r + s, 1), n(1)), min(max(z + s, 1), n(3)));
end

function v = ngf(I1, W)
[g1, e1] = gradients(I1);
[g2, e2] = gradients(W);
d = sum(g1 .* g2, 4) .^ 2;
q = d ./ ((sum(g1 .^ 2, 4) + e1 ^ 2) .* (sum(g2 .^ 2, 4) + e2 ^ 2));
v = mean(q(:));
end

function [g, e] = gradients(V)
V = double(V);
n = size(V);
g = zeros([n 3]);
for d = 1:3
  hi = {':', ':', ':'};
  lo = hi;
  mid = hi;
  hi{d} = 3:n(d);
  lo{d} = 1:n(d)-2;
  mid{d} = 2:n(d)-1;
  G = zeros(n);
  G(mid{:}) = (V(hi{:}) - V(lo{:})) / 2;
  g(:, :, :, d) = G;
end
L = sqrt(sum(g .^ 2, 4));
e = mean(L(:));
end
