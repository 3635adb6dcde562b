% The documentation against the code, so that a stale line fails here rather
% than a user: every function of the toolbox is listed in Contents.m, in the
% README's table of what the build makes and in its layout, and has an
% Example in its help; every such Example runs as written and warns of
% nothing. Run with examples/ on the path and nibabel (requiretool) first.

%!shared root, names
%! root = fileparts (fileparts (fileparts (which ("runsuite"))));
%! files = dir (fullfile (root, "toolbox", "*.m"));
%! names = setdiff (regexprep ({files.name}, '\.m$', ''), {"Contents"});
%! assert (numel (names) > 10);

%!function text = readtext (file)
%!  fid = fopen (file, "r");
%!  assert (fid >= 0, "cannot read %s", file);
%!  text = fread (fid, Inf, "*char")';
%!  fclose (fid);
%!endfunction

%!function code = examplesof (file)
%!  % The lines of the help text's Example (or Examples) section, the
%!  % comment marks taken off: the indented lines after its heading, up to
%!  % the first blank comment line or the next heading.
%!  lines = strsplit (readtext (file), "\n");
%!  code = {};
%!  inside = false;
%!  for k = 1:numel (lines)
%!    t = lines{k};
%!    if (isempty (regexp (t, '^%', "once")))
%!      if (k > 1 && ! isempty (regexp (lines{k - 1}, '^%', "once")))
%!        break;                          % the help text ends at the first code line
%!      end
%!      continue;                         % the function line before it
%!    end
%!    if (! isempty (regexp (t, '^%   Examples?\>', "once")))
%!      inside = true;
%!    elseif (inside && ! isempty (regexp (t, '^%     ', "once")))
%!      code{end + 1} = t(3:end);
%!    elseif (inside)
%!      break;
%!    end
%!  end
%!endfunction

%!function runexample (flowmex_docs_code)
%!  % The Example in a workspace of its own (this function's, which holds
%!  % only the code), its output taken aside.
%!  evalc (flowmex_docs_code);
%!endfunction

%!test
%! % Listed in Contents.m with a line of its own, "name - summary".
%! contents = readtext (fullfile (root, "toolbox", "Contents.m"));
%! for k = 1:numel (names)
%!   assert (! isempty (regexp (contents, ['^%\s+' names{k} '\s+- \S'], "lineanchors", "once")), ...
%!           "Contents.m does not list %s", names{k});
%! end

%!test
%! % In the README: the row of the build's octave/ folder and the layout of
%! % toolbox/ name every file.
%! readme = readtext (fullfile (root, "README.md"));
%! row = regexp (readme, '^\| `octave/` \|[^\n]*', "match", "lineanchors", "once");
%! layout = regexp (readme, '\n## Layout\n(.*?)\n## ', "tokens", "once");
%! assert (! isempty (row) && ! isempty (layout), "the README has no build table or layout");
%! toolbox = regexp (layout{1}, '\ntoolbox/(.*?)\n\S', "tokens", "once");
%! assert (! isempty (toolbox), "the README's layout has no toolbox/ entry");
%! for k = 1:numel (names)
%!   file = [names{k} ".m"];
%!   assert (! isempty (strfind (row, ["`" file "`"])), "the README's table of the build leaves out %s", file);
%!   assert (! isempty (regexp (toolbox{1}, ['\<' names{k} '\>'], "once")), ...
%!           "the README's layout of toolbox/ leaves out %s", file);
%! end

%!test
%! % Every function's help has an Example (flowlevel, not for direct use,
%! % aside), and each runs as written, from a folder of its own, without a
%! % warning. Paths the Example adds are this test's already.
%! work = tempname ();
%! mkdir (work);
%! here = pwd ();
%! tmp = getenv ("TMPDIR");
%! unwind_protect
%!   setenv ("TMPDIR", work);             % what the Examples leave in tempdir
%!   cd (work);
%!   for k = 1:numel (names)
%!     code = examplesof (fullfile (root, "toolbox", [names{k} ".m"]));
%!     if (strcmp (names{k}, "flowlevel"))
%!       continue;
%!     end
%!     assert (! isempty (code), "help %s has no Example", names{k});
%!     code = code(cellfun (@isempty, regexp (code, '^\s*addpath\(', "once")));
%!     lastwarn ("");
%!     try
%!       runexample (strjoin (code, "\n"));
%!     catch err
%!       error ("the Example of %s fails: %s", names{k}, err.message);
%!     end
%!     [text, id] = lastwarn ();
%!     assert (isempty (text), "the Example of %s warns: %s (%s)", names{k}, text, id);
%!   end
%! unwind_protect_cleanup
%!   cd (here);
%!   setenv ("TMPDIR", tmp);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (work, "s");
%! end_unwind_protect
