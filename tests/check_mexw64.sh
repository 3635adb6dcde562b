#!/usr/bin/env bash
# Checks a built .mexw64 the way a Windows host will meet it: it exports only
# mexFunction, by name, and imports only libmx.dll, libmex.dll and system DLLs
# that every Windows has; never a MinGW runtime DLL, which users do not have.
set -euo pipefail
file=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
status=0
fail() { echo "$file: $*" >&2; status=1; }

dump=$("$objdump" -p "$file")
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
               on && /^\t\[/ {print $NF; next}
               on {on = 0}' <<<"$dump")
[ "$exports" = "mexFunction" ] || fail "exports more or other than mexFunction: $exports"

imports=$(sed -n 's/^\tDLL Name: //p' <<<"$dump")
for dll in $imports; do
  case "$dll" in
    libmx.dll|libmex.dll|KERNEL32.dll|msvcrt.dll) ;;
    *) fail "imports $dll" ;;
  esac
done
grep -qx libmx.dll <<<"$imports" || fail "does not import libmx.dll"
grep -qx libmex.dll <<<"$imports" || fail "does not import libmex.dll"

[ $status -eq 0 ] && echo "$file: exports mexFunction only; imports ${imports//$'\n'/, }"
exit $status
