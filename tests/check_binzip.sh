#!/usr/bin/env bash
# check_binzip.sh ZIP NAME VERSION SOURCE_DIR MEXA64_DIR MEXW64_DIR MODULESMOKE WORK
#
# Checks the binary archive as a MATLAB user gets it: one folder NAME holding
# exactly the .mexa64 and .mexw64 modules, the toolbox's M files (private/
# folders included), Contents.m with the version, COPYING and README.txt. Its
# modules are the very files the build's binary checks pass, they pass those
# checks unpacked, and the .mexa64 ones load from the unpacked folder and
# answer a few calls. Exits 77 (skipped) when there is no archive, which is
# made only once the Windows modules are built.
set -euo pipefail
zip=$1 name=$2 version=$3 src=$4 mexa64=$5 mexw64=$6 smoke=$7 work=$8
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$zip" ]; then
  echo "no $zip: it is made when $mexw64 holds the Windows modules (cmake --workflow --preset windows)"
  exit 77
fi
status=0
fail() { echo "$zip: $*" >&2; status=1; }

modules=(flowrelax voxsample flowlevel)
expected=$(
  for m in "${modules[@]}"; do echo "$name/$m.mexa64"; echo "$name/$m.mexw64"; done
  (cd "$src/toolbox" && find . -name '*.m' -type f | sed "s|^\./|$name/|")
  echo "$name/COPYING"
  echo "$name/README.txt"
)
listing=$(cmake -E tar tf "$zip" | grep -v '/$')
if ! diff <(sort <<<"$expected") <(sort <<<"$listing") >&2; then
  fail "holds other files than expected (diff: < expected, > archive)"
fi

rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cmake -E tar xf "$zip")
folder=$work/$name
for m in "${modules[@]}"; do
  cmp -s "$folder/$m.mexa64" "$mexa64/$m.mexa64" || fail "$m.mexa64 is not the built $mexa64/$m.mexa64"
  cmp -s "$folder/$m.mexw64" "$mexw64/$m.mexw64" || fail "$m.mexw64 is not the built $mexw64/$m.mexw64"
  threads=()
  [ "$m" = flowlevel ] && threads=(--threads)  # the module that starts threads
  "$here/check_mexa64.sh" "${threads[@]}" "$folder/$m.mexa64" || status=1
  if command -v "${OBJDUMP:-x86_64-w64-mingw32-objdump}" >/dev/null; then
    "$here/check_mexw64.sh" "$folder/$m.mexw64" || status=1
  fi
done
sed -n 2p "$folder/Contents.m" | grep -qx "% Version $version" || fail "Contents.m has no line '% Version $version'"
"$smoke" "$folder" || status=1

[ $status -eq 0 ] && echo "$zip: $(wc -l <<<"$listing") files as expected; modules load and answer"
exit $status
