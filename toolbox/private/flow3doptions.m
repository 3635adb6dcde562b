function opt = flow3doptions(args)
% FLOW3DOPTIONS  The user's options of FLOW3D, checked, with their defaults.
%
%   OPT = flow3doptions(ARGS)
%
%   ARGS is FLOW3D's Name, Value list. OPT holds the options as FLOW3D's help
%   lists them (the numbers as double, 'robust' and 'affine' as logical,
%   the text options in lower case, 'spacing' and 'thickness' as rows);
%   FLOW3D returns them in info.options (without 'mask'). Raises
%   flow3d:option or flow3d:value before any work. The tuning constants are
%   FLOW3DCONSTANTS'.
%
%   Example (inside FLOW3D)
%     opt = flow3doptions({'alpha', 0.01, 'intensity', 'local'});
%
%   See also FLOW3D, FLOW3DCONSTANTS, OPTIONPAIRS, CHECKARG.

opt = optionpairs('flow3d', args, ...
                  {'alpha', 0.0075, 'levels', 6, 'scale', 0.5, 'warps', 2, 'sweeps', 15, ...
                   'omega', 1.8, 'sigma', 0, 'rho', 2, 'robust', true, 'intensity', 'auto', ...
                   'display', 'off', 'affine', true, 'spacing', [1 1 1], 'thickness', [1 1 1], ...
                   'threads', 0, 'mask', []}, 3);
value = @(name, what, ok) checkarg('flow3d', name, opt.(name), {'value', what, ok});
opt.alpha = value('alpha', 'a positive number', @(x) x > 0 && isfinite(x));
opt.levels = value('levels', 'a whole number >= 1', @(x) x >= 1 && x == round(x));
opt.scale = value('scale', 'a number in (0, 1)', @(x) x > 0 && x < 1);
opt.warps = value('warps', 'a whole number >= 1', @(x) x >= 1 && x == round(x));
opt.sweeps = value('sweeps', 'a whole number >= 1, or Inf', ...
                   @(x) x >= 1 && (x == round(x) || x == Inf));
opt.omega = value('omega', 'a number in (0, 2)', @(x) x > 0 && x < 2);
opt.sigma = value('sigma', 'a number >= 0', @(x) x >= 0 && isfinite(x));
opt.rho = value('rho', 'a number >= 0', @(x) x >= 0 && isfinite(x));
opt.threads = value('threads', 'a whole number from 0 to 1024', ...
                    @(x) x >= 0 && x <= 1024 && x == round(x));
opt.robust = checkarg('flow3d', 'robust', opt.robust, 'flag');
opt.affine = checkarg('flow3d', 'affine', opt.affine, 'flag');
h = opt.spacing;
if ~(isnumeric(h) && isreal(h) && numel(h) == 3 && all(isfinite(h(:))) && all(h(:) > 0))
  error('flow3d:value', 'flow3d: the option ''spacing'' must be three positive numbers.');
end
opt.spacing = double(h(:)');
h = opt.thickness;
if ~(isnumeric(h) && isreal(h) && numel(h) == 3 && all(isfinite(h(:))) && all(h(:) >= 1))
  error('flow3d:value', 'flow3d: the option ''thickness'' must be three numbers >= 1.');
end
opt.thickness = double(h(:)');
opt.display = checkarg('flow3d', 'display', opt.display, {'choice', {'off', 'iter', 'level'}});
opt.intensity = checkarg('flow3d', 'intensity', opt.intensity, ...
                         {'choice', {'auto', 'same', 'local', 'structure'}});
end
