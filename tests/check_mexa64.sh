#!/usr/bin/env bash
# Checks a built .mexa64 the way a host will meet it: it defines only
# mexFunction, bound to the version node MEX; it needs only libmx, libmex, libm
# and libc; and it asks glibc for no symbol version newer than 2.17.
set -euo pipefail
file=$1
status=0
fail() { echo "$file: $*" >&2; status=1; }

# Defined dynamic symbols, less the absolute symbol that names the version node.
exports=$(readelf -W --dyn-syms "$file" |
  awk '$7 != "UND" && $7 != "Ndx" && NF >= 8 && !($7 == "ABS" && $8 == "MEX") {print $8}')
[ "$exports" = "mexFunction@@MEX" ] || fail "defines more or other than mexFunction@@MEX: $exports"

needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $needed; do
  case "$lib" in
    libmx.so|libmex.so|libm.so.6|libc.so.6) ;;
    *) fail "needs $lib" ;;
  esac
done

for v in $(readelf -W -V "$file" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -u); do
  newest=$(printf '%s\n%s\n' "$v" GLIBC_2.17 | sort -V | tail -n 1)
  [ "$newest" = GLIBC_2.17 ] || fail "needs $v"
done

[ $status -eq 0 ] && echo "$file: exports mexFunction@@MEX only; needs ${needed//$'\n'/, }"
exit $status
