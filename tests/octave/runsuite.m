function runsuite (name)
  % Runs the %! blocks of one suite file and exits non-zero unless all pass.
  [passed, total] = test (name, "quiet", stdout);
  printf ("%s: %d of %d passed\n", name, passed, total);
  if (total == 0 || passed < total)
    exit (1);
  end
end
