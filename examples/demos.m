function demos(figures)
% DEMOS  The demos ./dev.sh run shows, in turn: a whole head, two contrasts of it, then nibabel's MRI data.
%
%   demos
%   demos(FIGURES)
%
%   Runs DEMO_HEAD (two sessions of a whole head from Debian's mricron-data;
%   one line, and nothing else, when that package is not installed) and
%   DEMO_CONTRAST (a T1 and a T2-like scan of that head; the same), then
%   DEMO_MRI and DEMO_SERIES (nibabel's test data), each printing its
%   summary and writing its figure to FIGURES (default: figures/ beside this
%   file). examples/demos.sh starts an Octave that runs it, as ./dev.sh run
%   does.
%
%   Example, from the repository root after building (./dev.sh run):
%     addpath(fullfile(pwd, 'build/gcc-O2/octave'), fullfile(pwd, 'examples'));
%     demos(tempname())
%
%   See also DEMO_HEAD, DEMO_CONTRAST, DEMO_MRI, DEMO_SERIES.

if nargin < 1 || isempty(figures)
  figures = fullfile(fileparts(mfilename('fullpath')), 'figures');
end
demo_head('figures', figures);
fprintf('\n');
demo_contrast('figures', figures);
fprintf('\n');
demo_mri('figures', figures);
fprintf('\n');
demo_series('figures', figures);
end
