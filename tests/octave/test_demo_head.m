% examples/demo_head.m where it does not register (its whole run is in
% test_demos.m): without the data, with a wrong option, and mricrondata.

%!test
%! % Without mricron-data (mricrondata here finds nothing): one line, and
%! % nothing drawn or written.
%! skippeddemo ("demo_head", @(folder) {"figures", folder, "field", fullfile(folder, "f.nii")});

%!test
%! % The templates where the package puts them, and a folder given.
%! if (! exist ("/usr/share/mricron/templates/ch2.nii.gz", "file"))
%!   return
%! end
%! assert (mricrondata ("aal.nii.txt"), "/usr/share/mricron/templates/aal.nii.txt");
%! assert (mricrondata ("aal.nii.txt", "/usr/share/mricron/templates"), ...
%!         "/usr/share/mricron/templates/aal.nii.txt");
%! % A region the atlas does not name, or a loss out of range: an error
%! % before any work.
%! for regions = {{"Hippocampus_X", 0.1}, {"Hippocampus_L", 0.7}}
%!   try
%!     demo_head ("regions", regions{1}, "figures", "", "field", "");
%!     error ("accepted");
%!   catch err
%!     assert (err.identifier, "demo_head:regions");
%!   end
%! end

%!error <validation of REGIONS> demo_head ("regions", {"Hippocampus_L"})
%!error <mricrondata: no ch2.nii.gz in> demo_head ("folder", tempdir ())
%!error id=mricrondata:name mricrondata ("templates/ch2.nii.gz")
%!error id=mricrondata:name mricrondata ("")
%!error id=mricrondata:notfound mricrondata ("no-such-template.nii.gz")
