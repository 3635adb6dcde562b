#!/usr/bin/env bash
# check_mexa64.sh [--threads] FILE
#
# Checks a built .mexa64 the way a host will meet it: it defines only
# mexFunction, bound to the version node MEX; it needs only libmx, libmex, libm
# and libc; it asks glibc for no symbol version newer than 2.17; and nothing of
# ours runs when it is loaded. --threads is for the one module that starts
# threads: it may also need libpthread.so.0, where a glibc before 2.34 keeps
# pthread_create (its thread calls are held to 2.17 like every other).
set -euo pipefail
threads=0
if [ "${1-}" = --threads ]; then
  threads=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--threads] FILE" >&2
  exit 2
fi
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
    libpthread.so.0) [ $threads = 1 ] || fail "needs $lib (only a module that starts threads may)" ;;
    *) fail "needs $lib" ;;
  esac
done

for v in $(readelf -W -V "$file" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -u); do
  newest=$(printf '%s\n%s\n' "$v" GLIBC_2.17 | sort -V | tail -n 1)
  [ "$newest" = GLIBC_2.17 ] || fail "needs $v"
done

# The functions run at load are the .init_array entries (relocated by
# R_X86_64_RELATIVE in a position-independent module): only the C runtime's
# frame_dummy (crtbeginS.o) may be one.
init=$(readelf -W -S "$file" | sed -n 's/.*\] \.init_array  *INIT_ARRAY  *\([0-9a-f]*\) [0-9a-f]* \([0-9a-f]*\).*/\1 \2/p')
if [ -n "$init" ]; then
  read -r start size <<<"$init"
  symbols=$(nm "$file" 2>/dev/null || true)  # a stripped module fails below
  seen=0
  while read -r offset _ type addend; do
    o=$((16#$offset))
    (( o >= 16#$start && o < 16#$start + 16#$size )) || continue
    seen=$((seen + 1))
    name=$(awk -v a="$(printf '%016x' $((16#${addend:-0})))" '$1 == a && $2 ~ /^[tT]$/ {print $3}' <<<"$symbols")
    [ "$type" = R_X86_64_RELATIVE ] && [ "$name" = frame_dummy ] ||
      fail "runs ${name:-the code at 0x${addend:-?}} at load ($type)"
  done < <(readelf -W -r "$file" | grep -E '^[0-9a-f]{16} ')
  [ $seen -eq $((16#$size / 8)) ] || fail "has $((16#$size / 8)) load-time entries, $seen of them relocated"
fi

[ $status -eq 0 ] && echo "$file: exports mexFunction@@MEX only; needs ${needed//$'\n'/, }; runs nothing of its own at load"
exit $status
