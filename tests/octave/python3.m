function py = python3 ()
  % The Python the interoperability tests run: FLOWMEX_PYTHON3 (set by
  % CTest to the system's, where Debian's python3-* packages live), else
  % python3 on the PATH.
  py = getenv ("FLOWMEX_PYTHON3");
  if (isempty (py))
    py = "python3";
  end
end
