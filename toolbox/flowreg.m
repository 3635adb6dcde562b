function status = flowreg(varargin)
% FLOWREG  Register two NIfTI scans from the shell: field, inverse, warped scan, Jacobian, affine, figure, report.
%
%   status = flowreg(FIXED, MOVING, '-o', PREFIX, ...)
%   status = flowreg('--help')
%
%   The command bin/flowreg of the source tree and of the installed package
%   runs this function in octave-cli with the words of its command line:
%
%     flowreg FIXED.nii[.gz] MOVING.nii[.gz] -o PREFIX [--mask MASK.nii[.gz]]
%             [--labels LABELS.nii[.gz]] [--intensity auto|same|local|structure]
%             [--threads N] [--quiet]
%
%   It reads both scans (NIIREAD), brings MOVING onto FIXED's voxel grid
%   through the two headers' affines when the grids differ (FLOWRESAMPLE,
%   trilinear), estimates the field with FLOW3D (the voxel size from FIXED's
%   header) and writes, all on FIXED's grid:
%
%     PREFIX_field.nii.gz     the field as FLOWWRITE writes it (displacement
%                             in LPS mm, which ITK, ANTs' antsApplyTransforms
%                             and plastimatch warp --xf apply)
%     PREFIX_inverse.nii.gz   its inverse (FLOWINVERT), likewise
%     PREFIX_warped.nii.gz    MOVING warped onto FIXED (float32)
%     PREFIX_jacobian.nii.gz  the field's Jacobian determinant (FLOWJACOBIAN)
%     PREFIX_labels.nii.gz    with --labels: the label map (on its own grid,
%                             MOVING's in general) carried onto FIXED by
%                             nearest neighbour, in the class it was stored in
%     PREFIX_affine.txt       the global motion alone as an ITK transform file
%                             (AFFINEWRITE: AffineTransform_double_3_3, LPS mm;
%                             antsApplyTransforms -r FIXED -t it brings MOVING
%                             onto FIXED); the identity when none was kept
%     PREFIX_qc.png           the figure of FLOWSHOW: three planes of FIXED,
%                             MOVING, MOVING warped, FIXED's edges over it,
%                             the carried labels, the field's length and the
%                             determinant
%     PREFIX.json             the report: the inputs with their extents and
%                             voxel sizes, the options, a line a level, the
%                             times, the fit of the field against no motion
%                             and against the global motion alone (FLOW3D's
%                             info.fit), the determinant's range and folding,
%                             the warnings, the outputs and the version
%
%   With --mask, only FIXED's voxels inside the mask (nonzero; on FIXED's
%   grid or any other, brought over by nearest neighbour) give a data term.
%   --intensity is FLOW3D's option of that name, --threads its threads (0:
%   one per processor). A line a level goes to standard error as each
%   level ends (none with --quiet); --help prints this use.
%
%   Outputs are whole or absent: each is written under a hidden temporary
%   name in PREFIX's folder, and all are renamed into place once every one
%   is written, PREFIX.json last (so it is there only when all are); a run
%   that fails removes what it wrote, so that it leaves no PREFIX* file.
%   PREFIX's folder must exist.
%
%   Exit status (the value returned)
%     0   success
%     1   bad usage or input (a message names the file and what is wrong:
%         missing, not NIfTI, not one 3-D volume, not finite, grids that do
%         not overlap, labels that are not whole numbers, ...)
%     2   an output cannot be written (nothing is left behind)
%     3   the outputs are written, but FLOW3D warned that the field is not
%         to be trusted (flow3d:fit or flow3d:diverged, also in the report)
%
%   From the shell, in the source tree after ./dev.sh run:
%     bin/flowreg ses-1_T1w.nii.gz ses-2_T1w.nii.gz -o reg/sub-01 --labels ses-2_aseg.nii.gz
%
%   Example (in Octave or MATLAB, with the toolbox on the path)
%     [r, c, s] = ndgrid(1:40, 1:44, 1:36);
%     I1 = 100 * exp(-((r - 20).^2 + (c - 22).^2 + (s - 18).^2) / 200) .* (1 + 0.3 * sin(r / 3));
%     d = tempname();  mkdir(d);
%     niiwrite(fullfile(d, 'fixed.nii.gz'), single(I1));
%     niiwrite(fullfile(d, 'moving.nii.gz'), single(circshift(I1, [2 -1 1])));
%     status = flowreg(fullfile(d, 'fixed.nii.gz'), fullfile(d, 'moving.nii.gz'), ...
%                      '-o', fullfile(d, 'pair'), '--quiet')     % 0, and d holds pair_*
%
%   See also FLOW3D, FLOWSHOW, AFFINEWRITE, FLOWWRITE, FLOWINVERT,
%   FLOWJACOBIAN, FLOWRESAMPLE, NIIREAD.

began = tic;
% A warning is one line on standard error, without the functions it passed.
backtrace = warning('query', 'backtrace');
restore = onCleanup(@() warning(backtrace.state, 'backtrace'));
warning('off', 'backtrace');
written = {};                     % the final names renamed into place so far
temps = {};                       % the temporary names written so far
try
  opt = parsewords(varargin);
  if opt.help
    fprintf('%s', usage());
    status = 0;
    return
  end
  if opt.version
    fprintf('flowreg (flowmex) %s\n', toolboxversion());
    status = 0;
    return
  end
  [folder, stem] = outputfolder(opt.prefix);
  say = @(varargin) progress(opt.quiet, varargin{:});

  [I1, hdr1] = readscan(opt.fixed, 'fixed scan');
  [I2, hdr2] = readscan(opt.moving, 'moving scan');
  n = size(I1);
  ref = struct('affine', hdr1.affine, 'dim', n);
  vs = sqrt(sum(hdr1.affine(1:3, 1:3).^2, 1));
  report = struct();
  report.command = 'flowreg';
  report.version = toolboxversion();
  report.inputs.fixed = scaninfo(opt.fixed, I1, hdr1);
  report.inputs.moving = scaninfo(opt.moving, I2, hdr2);
  regrid = ~isequal(size(I2), n) || max(abs(hdr2.affine(:) - hdr1.affine(:))) > 1e-4;
  report.inputs.moving.resampled = regrid;
  if regrid
    covered = flowresample(true(size(I2)), hdr2, ref, 'nearest');
    share = nnz(covered) / numel(covered);
    covered = [];
    if share == 0
      fail('flowreg:input', ['the grids of %s and %s do not overlap: no voxel of the fixed ' ...
           'scan lies inside the moving one (see their headers'' affines)'], opt.fixed, opt.moving);
    end
    I2 = flowresample(I2, hdr2, ref);
    report.inputs.moving.overlap = share;
    say('%s resampled onto the grid of %s (%s to %s voxels; %.0f%% of the fixed grid covered)\n', ...
        opt.moving, opt.fixed, sizestr(report.inputs.moving.size), sizestr(n), 100 * share);
  end
  mask = [];
  if ~isempty(opt.mask)
    [M, hdrM] = readscan(opt.mask, 'mask');
    report.inputs.mask = scaninfo(opt.mask, M, hdrM);
    M = M ~= 0;
    if ~isequal(size(M), n) || max(abs(hdrM.affine(:) - hdr1.affine(:))) > 1e-4
      M = flowresample(M, hdrM, ref, 'nearest');
    end
    if ~any(M(:))
      fail('flowreg:input', 'the mask %s leaves no voxel of the fixed scan %s', opt.mask, opt.fixed);
    end
    report.inputs.mask.voxels = nnz(M);
    mask = M;
    M = [];
  end
  L = [];
  if ~isempty(opt.labels)
    [L, hdrL] = readscan(opt.labels, 'label map');
    if ~(isinteger(L) || islogical(L)) && any(L(:) ~= round(L(:)))
      fail('flowreg:input', 'the label map %s holds values that are not whole numbers', opt.labels);
    end
    if any(L(:) < 0)
      fail('flowreg:input', 'the label map %s holds negative values (labels are 0 for none, then 1, 2, ...)', ...
           opt.labels);
    end
    report.inputs.labels = scaninfo(opt.labels, L, hdrL);
    report.inputs.labels.class = class(L);
    if ~isequal(size(L), n) || max(abs(hdrL.affine(:) - hdr1.affine(:))) > 1e-4
      L = flowresample(L, hdrL, ref, 'nearest');
    end
  end
  say('%s and %s: %s voxels of %sx%sx%s mm\n', opt.fixed, opt.moving, sizestr(n), ...
      num2str(vs(1), 3), num2str(vs(2), 3), num2str(vs(3), 3));

  % The field. flow3d prints its line a level on standard output, which
  % bin/flowreg sends to standard error with the rest.
  flow = {'spacing', vs, 'intensity', opt.intensity, 'threads', opt.threads, 'mask', mask};
  if ~opt.quiet
    flow = [flow, {'display', 'level'}];
  end
  mask = [];
  report.options = struct('intensity', opt.intensity, 'threads', opt.threads, ...
                          'mask', opt.mask, 'labels', opt.labels, 'quiet', opt.quiet);
  % flow3d's warnings are taken from lastwarn, so they are on for the call
  % whatever the caller set.
  states = [warning('query', 'flow3d:fit'), warning('query', 'flow3d:diverged')];
  warning('on', 'flow3d:fit');
  warning('on', 'flow3d:diverged');
  lastwarn('');
  try
    [u, v, w, info] = flow3d(single(I1), single(I2), flow{:});
  catch err
    warning(states);
    rethrow(err);
  end
  warning(states);
  [message, id] = lastwarn();
  warnings = struct('id', {}, 'message', {});
  if info.diverged > 0
    warnings(end+1) = struct('id', 'flow3d:diverged', 'message', ...
      sprintf('level %d of %d diverged; the field of level %d is returned', info.diverged, ...
              numel(info.levels), info.kept));
  end
  if strcmp(id, 'flow3d:fit')
    warnings(end+1) = struct('id', id, 'message', message);
  end
  untrusted = ~isempty(warnings);
  % (Lists as cells, so that the report holds arrays even of one entry.)
  report.levels = arrayfun(@(l) struct('size', l.size, 'before', l.before, 'after', l.after, ...
                                        'seconds', l.time), info.levels(:)', 'UniformOutput', false);
  report.flow3d = struct('seconds', info.time, 'intensity', info.intensity, ...
                         'affine', ~isequal(info.affine, eye(4)), 'diverged', info.diverged, ...
                         'kept', info.kept);
  report.fit = struct('field', info.fit(1), 'none', info.fit(2), 'global', info.fit(3), ...
                      'against_none', info.fit(1) / info.fit(2), ...
                      'against_global', info.fit(1) / info.fit(3));
  say('  flow3d: %.1f s; mean residual with the field %.4g, with no motion %.4g, with the global motion alone %.4g\n', ...
      info.time, info.fit);

  % The outputs, each to a hidden name in the folder, renamed together at the end.
  token = sprintf('.flowreg-%s-', char(regexprep(tempnamepart(), '[^A-Za-z0-9]', '')));
  hidden = @(suffix) fullfile(folder, [token stem suffix]);
  final = @(suffix) fullfile(folder, [stem suffix]);
  suffixes = {'_field.nii.gz', '_inverse.nii.gz', '_warped.nii.gz', '_jacobian.nii.gz'};
  if ~isempty(L)
    suffixes{end+1} = '_labels.nii.gz';
  end
  suffixes = [suffixes, {'_affine.txt', '_qc.png', '.json'}];
  temps = cellfun(hidden, suffixes, 'UniformOutput', false);
  file = cell2struct(temps, regexprep(suffixes, '^[_.]|\..*$', ''), 2);
  flowwrite(file.field, u, v, w, ref);
  [ui, vi, wi, back] = flowinvert(u, v, w, 'threads', opt.threads);
  if ~back.converged
    warnings(end+1) = struct('id', 'flowinvert:converge', 'message', sprintf( ...
      'flowinvert: the inverse did not settle in %d iterations (last change %.3g voxels)', ...
      back.iterations, back.change));
  end
  report.inverse = struct('iterations', back.iterations, 'change', back.change, ...
                          'converged', back.converged);
  flowwrite(file.inverse, ui, vi, wi, ref);
  ui = [];  vi = [];  wi = [];
  niiwrite(file.warped, flowwarp(I2, u, v, w), ref);
  J = flowjacobian(u, v, w);
  report.jacobian = struct('min', double(min(J(:))), 'max', double(max(J(:))), ...
                           'folding', mean(J(:) <= 0));
  niiwrite(file.jacobian, J, ref);
  carried = [];
  if ~isempty(L)
    carried = flowwarp(L, u, v, w, 'nearest');
    L = [];
    niiwrite(file.labels, carried, ref);
  end
  affinewrite(file.affine, info.affine, ref);
  show = {'spacing', vs, 'jacobian', J, 'file', file.qc};
  if ~isempty(carried)
    show = [show, {'labels', carried}];
  end
  flowshow(I1, I2, u, v, w, show{:});
  carried = [];  J = [];
  report.warnings = num2cell(warnings(:)');
  report.outputs = cellfun(final, suffixes, 'UniformOutput', false);
  report.status = 3 * untrusted;
  report.seconds = toc(began);
  writetext(file.json, [jsontext(report) sprintf('\n')]);
  for k = 1:numel(temps)
    replacefile(temps{k}, final(suffixes{k}), 'flowreg');
    written{end+1} = final(suffixes{k}); %#ok<AGROW>
  end
  temps = {};
  say('  written: %s\n', strjoin(report.outputs, ', '));
  status = report.status;
catch err
  for k = 1:numel(temps)
    if exist(temps{k}, 'file')
      delete(temps{k});
    end
  end
  for k = 1:numel(written)
    if exist(written{k}, 'file')
      delete(written{k});
    end
  end
  status = 1;
  if any(strcmp(err.identifier, {'flowreg:output'})) || ~isempty(regexp(err.identifier, ':write$', 'once'))
    status = 2;
  end
  fprintf(2, 'flowreg: %s\n', regexprep(err.message, '^flowreg: ', ''));
  if strcmp(err.identifier, 'flowreg:usage')
    fprintf(2, 'Try ''flowreg --help''.\n');
  end
end
end

function opt = parsewords(words)
% The command line's words, each taken as data: names of options, files and
% values, never evaluated.
opt = struct('fixed', '', 'moving', '', 'prefix', '', 'mask', '', 'labels', '', ...
             'intensity', 'auto', 'threads', 0, 'quiet', false, 'help', false, 'version', false);
files = {};
k = 1;
valued = {'-o', '--output', '--mask', '--labels', '--intensity', '--threads'};
while k <= numel(words)
  word = words{k};
  if isstring(word) && isscalar(word)
    word = char(word);
  end
  if ~ischar(word) || size(word, 1) > 1
    fail('flowreg:usage', 'argument %d is not text', k);
  end
  value = '';
  name = word;
  at = find(word == '=', 1);
  if strncmp(word, '--', 2) && ~isempty(at)
    name = word(1:at - 1);
    value = word(at + 1:end);
  end
  switch name
    case {'-h', '--help'}
      opt.help = true;
    case '--version'
      opt.version = true;
    case {'-q', '--quiet'}
      opt.quiet = true;
    case valued
      if isempty(at)
        if k == numel(words)
          fail('flowreg:usage', 'the option %s needs a value', name);
        end
        k = k + 1;
        value = words{k};
      end
      if isempty(value)
        fail('flowreg:usage', 'the option %s needs a value', name);
      end
      switch name
        case {'-o', '--output'}
          opt.prefix = value;
        case '--mask'
          opt.mask = value;
        case '--labels'
          opt.labels = value;
        case '--intensity'
          choices = {'auto', 'same', 'local', 'structure'};
          if ~any(strcmp(value, choices))
            fail('flowreg:usage', '--intensity must be one of %s, not ''%s''', strjoin(choices, ', '), value);
          end
          opt.intensity = value;
        case '--threads'
          t = str2double(value);
          if isempty(regexp(value, '^[0-9]+$', 'once')) || ~(t >= 0 && t <= 1024)
            fail('flowreg:usage', '--threads must be a whole number from 0 to 1024, not ''%s''', value);
          end
          opt.threads = t;
      end
    otherwise
      if numel(word) > 1 && word(1) == '-'
        fail('flowreg:usage', 'unknown option %s', word);
      end
      files{end+1} = word; %#ok<AGROW>
  end
  k = k + 1;
end
if opt.help || opt.version
  return
end
if numel(files) ~= 2
  fail('flowreg:usage', 'give two scans, FIXED and MOVING (%d file names given)', numel(files));
end
if isempty(opt.prefix)
  fail('flowreg:usage', 'give the outputs'' prefix with -o PREFIX');
end
opt.fixed = files{1};
opt.moving = files{2};
end

function [folder, stem] = outputfolder(prefix)
% PREFIX's folder, which must exist and take files, and its last part.
[folder, name, ext] = fileparts(prefix);
stem = [name ext];
if isempty(stem)
  fail('flowreg:usage', 'the prefix %s ends in a folder: give a name after it (-o %sNAME)', prefix, prefix);
end
if isempty(folder)
  folder = '.';
end
if ~exist(folder, 'dir')
  fail('flowreg:output', 'cannot write the outputs %s*: the folder %s does not exist', prefix, folder);
end
probe = fullfile(folder, sprintf('.flowreg-%s-probe', regexprep(tempnamepart(), '[^A-Za-z0-9]', '')));
fid = fopen(probe, 'w');
if fid < 0
  fail('flowreg:output', 'cannot write the outputs %s*: the folder %s does not take files', prefix, folder);
end
fclose(fid);
delete(probe);
end

function [V, hdr] = readscan(file, what)
% One volume of a NIfTI file, as a 3-D array; the message names the file.
if ~exist(file, 'file') || exist(file, 'dir')
  fail('flowreg:input', 'the %s %s does not exist', what, file);
end
try
  [V, hdr] = niiread(file);
catch err
  fail('flowreg:input', 'the %s %s cannot be read as NIfTI: %s', what, file, ...
       regexprep(err.message, '^niiread: ', ''));
end
n = size(V);
if numel(n) > 3
  fail('flowreg:input', 'the %s %s holds %s volumes of %s voxels (a 4-D series); give one 3-D volume', ...
       what, file, sizestr(n(4:end)), sizestr(n(1:3)));
end
n(end+1:3) = 1;
if any(n < 2)
  fail('flowreg:input', 'the %s %s is %s voxels: flowreg registers 3-D volumes', what, file, sizestr(n));
end
if ~isreal(V) || ~(isnumeric(V) || islogical(V))
  fail('flowreg:input', 'the %s %s does not hold real numbers', what, file);
end
if (isfloat(V)) && ~all(isfinite(V(:)))
  fail('flowreg:input', 'the %s %s holds NaN or Inf', what, file);
end
end

function s = scaninfo(file, V, hdr)
s = struct('file', file, 'size', size(V), 'voxel', sqrt(sum(hdr.affine(1:3, 1:3).^2, 1)), ...
           'affine', hdr.affine);
end

function progress(quiet, varargin)
if ~quiet
  fprintf(varargin{:});
end
end

function fail(id, varargin)
error(id, varargin{:});
end

function s = tempnamepart()
[~, s] = fileparts(tempname());
end

function writetext(file, text)
% TEXT to FILE (a temporary name already), checked.
fid = fopen(file, 'w');
if fid < 0
  error('flowreg:output', 'cannot create %s', file);
end
count = fwrite(fid, text, 'char');
if fclose(fid) ~= 0 || count ~= numel(text)
  error('flowreg:output', 'the disk took only part of %s', file);
end
end

function text = usage()
text = sprintf([ ...
  'usage: flowreg FIXED.nii[.gz] MOVING.nii[.gz] -o PREFIX [--mask MASK.nii[.gz]]\n' ...
  '               [--labels LABELS.nii[.gz]] [--intensity auto|same|local|structure]\n' ...
  '               [--threads N] [--quiet]\n' ...
  '       flowreg --help | --version\n\n' ...
  'Registers MOVING to FIXED with flow3d (the moving scan brought onto the fixed\n' ...
  'grid through both headers first) and writes, on the fixed grid:\n' ...
  '  PREFIX_field.nii.gz     displacement field (LPS mm; ITK, ANTs, plastimatch)\n' ...
  '  PREFIX_inverse.nii.gz   its inverse\n' ...
  '  PREFIX_warped.nii.gz    MOVING warped onto FIXED\n' ...
  '  PREFIX_jacobian.nii.gz  Jacobian determinant of the field\n' ...
  '  PREFIX_labels.nii.gz    LABELS carried onto FIXED (nearest; with --labels)\n' ...
  '  PREFIX_affine.txt       the global motion as an ITK transform file (LPS mm)\n' ...
  '  PREFIX_qc.png           three planes of the pair, the warped scan, the field\n' ...
  '  PREFIX.json             the report: inputs, options, levels, fit, warnings\n\n' ...
  'Options:\n' ...
  '  -o, --output PREFIX  where the outputs go (its folder must exist)\n' ...
  '  --mask FILE          only FIXED''s voxels where FILE is nonzero give a data term\n' ...
  '  --labels FILE        a label map on MOVING''s grid (or any) to carry onto FIXED\n' ...
  '  --intensity MODE     auto (default), same, local (a smooth gain between the\n' ...
  '                       scans) or structure (two contrasts)\n' ...
  '  --threads N          threads (default 0: one per processor)\n' ...
  '  -q, --quiet          no line a level on standard error\n\n' ...
  'Exit status: 0 done; 1 bad usage or input; 2 an output cannot be written\n' ...
  '(nothing is left); 3 written, but flow3d warned that the field is not to be\n' ...
  'trusted (see PREFIX.json).\n']);
end
