function skippeddemo (demo, options)
  % Runs the demo named DEMO where mricrondata finds nothing (a stand-in
  % first on the path), with the options OPTIONS (folder) gives for a
  % folder of the test's own: it prints one line, returns
  % struct ("skipped", true), and writes nothing into that folder.
  fake = tempname ();
  mkdir (fake);
  fid = fopen (fullfile (fake, "mricrondata.m"), "w");
  fprintf (fid, "function f = mricrondata (name, folder)\n");
  fprintf (fid, "  error ('mricrondata:notfound', 'mricrondata: %%s not found', name);\n");
  fprintf (fid, "end\n");
  fclose (fid);
  addpath (fake);
  unwind_protect
    args = options (fake);
    out = evalc ("r = feval (demo, args{:});");
    assert (out, [demo ": skipped, Debian's mricron-data is not installed " ...
                  "(apt-get install mricron-data)\n"]);
    assert (r, struct ("skipped", true));
    listed = dir (fake);
    assert (sort ({listed.name}), {".", "..", "mricrondata.m"});
  unwind_protect_cleanup
    rmpath (fake);
    delete (fullfile (fake, "mricrondata.m"));
    rmdir (fake);
  end_unwind_protect
end
