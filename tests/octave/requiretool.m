function requiretool (tool)
  % Exits with status 77 (CTest: skipped), saying what to install, unless
  % TOOL ("nibabel" or "plastimatch") is there.
  switch (tool)
    case "nibabel"
      [status, out] = system ([shellarg(python3 ()) ' -c "import nibabel" 2>&1']);
      hint = sprintf ("%s cannot import nibabel (Debian: apt-get install python3-nibabel)", python3 ());
    case "plastimatch"
      [status, out] = system ("plastimatch --version 2>&1");
      hint = "no plastimatch on the PATH (Debian: apt-get install plastimatch)";
    otherwise
      error ("requiretool: unknown tool %s", tool);
  end
  if (status != 0)
    printf ("skipped: %s\n%s\n", hint, strtrim (out));
    exit (77);
  end
end
