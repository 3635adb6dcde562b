% Runs flowreg (toolbox/flowreg.m) with the words of the command line and
% exits with its status; bin/flowreg starts it in octave-cli with the
% toolbox on the path.
words = argv();
exit(flowreg(words{:}));
