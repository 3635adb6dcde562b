function R = alignfit(folder, names, varargin)
% ALIGNFIT  flow3d's measure of alignment (info.align) on the bench's pairs.
%
%   R = alignfit(FOLDER, NAMES, 'terms', TERMS, 'out', FILE)
%
%   For each pair NAME of FOLDER (written by bench/alignpairs.py), flow3d
%   run with each intensity term of TERMS (default 'auto', 'same', 'local',
%   'structure') on one thread with the pair's 'spacing': the true mean
%   end-point error of the field returned, of no motion and of the global
%   motion alone (the pair's scoring voxels; mm where the pair says so),
%   info.align (the measure of the field, no motion, the global motion
%   alone), the warnings raised and the seconds. One line per run, also
%   appended to FILE when given.
%
%   Example
%     % /usr/bin/python3 bench/alignpairs.py /tmp/pairs smooth
%     addpath build/gcc-O2/octave bench
%     R = alignfit('/tmp/pairs', {'smooth'});
%
%   See also FLOW3D, FLOWLEVEL, ALIGNMEASURE.

p = inputParser;
p.addParameter('terms', {'auto', 'same', 'local', 'structure'});
p.addParameter('out', '');
p.parse(varargin{:});
o = p.Results;
if ischar(names)
  names = {names};
end
R = struct('name', {}, 'term', {}, 'chosen', {}, 'epe', {}, 'align', {}, 'warn', {}, ...
           'sec', {});
for q = 1:numel(names)
  [I1, I2, truth, mask, h, ~, scale] = alignpair(folder, names{q});
  n = size(I1);
  n(end+1:3) = 1;
  % A first call, not timed, loads the modules.
  flow3d(I1(1:8, 1:8, 1:min(8, n(3))), I2(1:8, 1:8, 1:min(8, n(3))), 'threads', 1);
  for t = 1:numel(o.terms)
    lastwarn('');
    warning('off', 'flow3d:fit');
    warning('off', 'flow3d:diverged');
    tic;
    [u, v, w, info] = flow3d(I1, I2, 'intensity', o.terms{t}, 'spacing', h, 'threads', 1);
    sec = toc;
    [~, id] = lastwarn();
    warning('on', 'flow3d:fit');
    warning('on', 'flow3d:diverged');
    F = cat(4, u, v, w);
    G = affinefield(info.affine, n);
    epe = [mean(pairerror(F, truth, mask, scale)), ...
           mean(pairerror(zeros(size(F), 'single'), truth, mask, scale)), ...
           mean(pairerror(G, truth, mask, scale))];
    r = struct('name', names{q}, 'term', o.terms{t}, 'chosen', info.intensity, 'epe', epe, ...
               'align', info.align, 'warn', id, 'sec', sec);
    R(end+1) = r; %#ok<AGROW>
    line = sprintf('%-22s %-9s %-9s epe %8.4f %8.4f %8.4f  align %.5f %.5f %.5f  %6.2f s  %s', ...
                   r.name, r.term, r.chosen, epe, r.align, sec, id);
    reportline(line, o.out);
  end
end
end
