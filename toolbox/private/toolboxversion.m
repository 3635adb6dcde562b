function v = toolboxversion()
% TOOLBOXVERSION  The toolbox's version, as CMakeLists.txt's project() gives it
% (a test of the source tree keeps the two in step).
v = '0.1.0';
end
