function check_package (archive, name, version, modules, work)
  % Installs the Octave package ARCHIVE as a user does, into a package prefix
  % of its own under WORK (never the user's), and checks it: it lists as NAME
  % VERSION, its functions and help load, its modules give the same bits as
  % the ones built in MODULES, `pkg test NAME` passes, and `pkg uninstall`
  % leaves nothing behind. Raises an error, so Octave exits non-zero, on the
  % first failure.
  confirm_recursive_rmdir (false, "local");
  if (exist (work, "dir"))
    rmdir (work, "s");
  end
  prefix = fullfile (work, "packages");
  mkdir (prefix);
  pkg ("prefix", prefix, prefix);
  pkg ("local_list", fullfile (work, "local_list"));
  pkg ("global_list", fullfile (work, "global_list"));
  [p, a] = pkg ("prefix");
  assert ({p, a}, {prefix, prefix});
  assert (isempty (pkg ("list")), "a package list in the work folder is not empty");

  pkg ("install", archive);
  installed = pkg ("list");
  assert (numel (installed), 1);
  assert ({installed{1}.name, installed{1}.version}, {name, version});
  pkgdir = installed{1}.dir;
  assert (strncmp (pkgdir, prefix, numel (prefix)), "installed outside the prefix: %s", pkgdir);

  % Loaded: the package's modules and M files answer, each with its help.
  pkg ("load", name);
  modulenames = {"flowrelax", "voxsample", "flowlevel"};
  for m = modulenames
    assert (which (m{1}), fullfile (pkgdir, [m{1} ".mex"]));
  end
  % Linked as the CMake build links them: mexFunction is the only export.
  for m = modulenames
    [status, out] = system (sprintf ("readelf -W --dyn-syms '%s'", which (m{1})));
    assert (status, 0);
    rows = regexp (out, '^ *\d+: +\S+ +\d+ +\S+ +\S+ +\S+ +(\S+) +(\S+)', "tokens", "lineanchors");
    rows = vertcat (rows{:});
    defined = rows(! strcmp (rows(:, 1), "UND") & ! strcmp (rows(:, 2), "MEX"), 2);
    assert (isequal (defined', {"mexFunction@@MEX"}), "%s.mex exports %s", m{1}, strjoin (defined', " "));
  end
  fns = dir (fullfile (pkgdir, "*.m"));
  fns = regexprep ({fns.name}, '\.m$', "");
  assert (all (ismember (modulenames, fns)));
  for f = fns
    assert (any (exist (f{1}) == [2 3]), "%s does not load", f{1});
    [text, format] = get_help_text (f{1});
    assert (strcmp (format, "plain text") && ! isempty (strtrim (text)), ...
            "help %s: no help text (%s)", f{1}, format);
  end
  contents = evalc (sprintf ("help %s", name));
  assert (! isempty (strfind (contents, ["Version " version])), "help %s: no version line", name);
  for f = fns
    assert (! isempty (regexp (contents, ['\n +' f{1} ' +- '], "once")), ...
            "help %s does not list %s", name, f{1});
  end

  % The shell command, from the installed package's folder: a small pair
  % registered, every output written, its help.
  flowreg = fullfile (pkgdir, "bin", "flowreg");
  assert (exist (flowreg, "file") == 2, "the package has no bin/flowreg");
  [r, c, s] = ndgrid (1:24, 28:-1:1, 1:20);
  I = single (100 * exp (-((r - 12).^2 + (c - 14).^2 + (s - 10).^2) / 60) .* (1 + 0.2 * sin (r / 2)));
  hdr = struct ("affine", [diag([-2 2 2]), [20; -30; -10]; 0 0 0 1]);
  pair = fullfile (work, "pair");
  mkdir (pair);
  niiwrite (fullfile (pair, "fixed.nii"), I, hdr);
  niiwrite (fullfile (pair, "moving.nii"), circshift (I, [1 0 0]), hdr);
  env = "env -u FLOWMEX_OCTAVE_DIR";
  [status, out] = system (sprintf ("%s '%s' '%s' '%s' -o '%s' --quiet 2>&1", env, flowreg, ...
                                   fullfile (pair, "fixed.nii"), fullfile (pair, "moving.nii"), ...
                                   fullfile (pair, "p")));
  assert (status == 0, "bin/flowreg of the package: status %d: %s", status, out);
  made = dir (fullfile (pair, "p*"));
  assert (numel (made) == 7, "bin/flowreg wrote %s", strjoin ({made.name}, " "));
  [status, out] = system (sprintf ("%s '%s' --help", env, flowreg));
  assert (status == 0 && ! isempty (strfind (out, "usage: flowreg")), "flowreg --help: %s", out);

  % The same bits as the modules of the CMake build, on a fixed case.
  [pkgout, pkgfiles] = fixed_case ();
  pkg ("unload", name);
  addpath (modules);
  clear flowrelax voxsample flowlevel
  [buildout, buildfiles] = fixed_case ();
  rmpath (modules);
  clear flowrelax voxsample flowlevel
  assert (pkgfiles, cellfun (@(m) fullfile (pkgdir, [m ".mex"]), modulenames, "UniformOutput", false));
  assert (buildfiles, cellfun (@(m) fullfile (modules, [m ".mex"]), modulenames, "UniformOutput", false));
  for k = 1:numel (pkgout)
    assert (size (pkgout{k}), size (buildout{k}));
    assert (class (pkgout{k}), class (buildout{k}));
    bits = {"single", "uint32"; "double", "uint64"};
    as = bits{strcmp (bits(:, 1), class (pkgout{k})), 2};
    assert (isequal (typecast (pkgout{k}(:), as), typecast (buildout{k}(:), as)), ...
            "output %d differs from the CMake-built module's", k);
  end

  % The package's own tests, as a user runs them (the log goes to WORK).
  here = pwd ();
  cd (work);
  out = evalc (sprintf ("pkg test %s", name));
  cd (here);
  disp (out);
  pass = regexp (out, 'PASS +(\d+)', "tokens", "once");
  fail = regexp (out, 'FAIL +(\d+)', "tokens", "once");
  assert (! isempty (pass) && ! isempty (fail), "pkg test printed no summary");
  assert (str2double (pass{1}) > 0, "pkg test ran no test");
  assert (str2double (fail{1}) == 0, "pkg test: %s failed", fail{1});

  % Uninstalled: no package, nothing on the path, nothing left in the prefix.
  pkg ("uninstall", name);
  assert (isempty (pkg ("list")));
  assert (isempty (strfind (path (), prefix)), "the package is still on the path");
  left = dir (prefix);
  left = setdiff ({left.name}, {".", ".."});
  assert (isempty (left), "left in the prefix: %s", strjoin (left, ", "));
  fprintf ("%s %s: installed, loaded, same bits, pkg test passed (%s), uninstalled\n", ...
           name, version, pass{1});
end

function [out, files] = fixed_case ()
  % A 7x5x4 solve and 60 samples, inside, on and beyond the border and at NaN.
  n = [7 5 4];
  k = reshape (single (0:prod (n) - 1), n);
  J = cell (1, 9);
  for i = 1:9
    J{i} = single (sin (k * (0.3 + 0.1 * i)));
  end
  for i = [1 5 8]
    J{i} = abs (J{i}) + 1;
  end
  f = {single(0.1 * cos (k)), single(0.05 * k), zeros(n, "single")};
  [du, dv, dw] = flowrelax (J{:}, f{:}, 40, 0.3, 1.6, n(1), n(2), n(3));
  V = single (cos (k * 0.37));
  X = single (linspace (0, 6, 60));
  Y = single (linspace (-0.5, 8.5, 60));
  Z = single (linspace (1, 4, 60));
  Y(7) = NaN;
  % flow3d's level work on two threads: the tensor with local matching.
  B = single (sin (k * 0.21));
  A = single (cos (k * 0.17));
  T = cell (1, 10);
  [T{:}] = flowlevel ("tensor", B, A, f{1}, f{2}, f{3}, "factor", 1, "motion", [], "mask", [], ...
                      "correct", true, "local", true, "window", [2.6 2.6 2.6], "shrink", 0.02, ...
                      "robust", true, "epsilon", 0.2, "gain", 10, "rho", 1, "bins", 0, "scaling", [], "threads", 2);
  out = [{du, dv, dw, voxsample(V, X, Y, Z)}, T];
  files = {which("flowrelax"), which("voxsample"), which("flowlevel")};
end
