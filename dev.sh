#!/usr/bin/env bash
# ./dev.sh run   installs what is missing, builds the modules (the default build) and
#                runs the demos with them in Octave (examples/demos.sh: demo_head.m,
#                demo_mri.m, demo_series.m), which write their figures to
#                examples/figures/
# ./dev.sh test  installs what is missing, builds every configuration, runs every test
# ./dev.sh dist  installs what is missing, builds the default and (with MinGW-w64)
#                the Windows modules, and makes the archives users install in
#                build/gcc-O2/dist: the Octave package and the binary zip for MATLAB
set -euo pipefail
cd "$(dirname "$0")"

# asan: AddressSanitizer and UndefinedBehaviorSanitizer over every test, and a
# bounded libFuzzer run of each entry point; tsan: ThreadSanitizer.
test_presets=(gcc-O2 clang-O3 gcc-O0 clang-O0 asan tsan)
# The Windows modules, cross-built and tested under Wine, when those tools are here.
# They go first: the default build's tests check the binary archive, which
# holds them.
have_windows=false
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  have_windows=true
  test_presets=(windows "${test_presets[@]}")
fi

run() {
  cmake --preset gcc-O2
  cmake --build --preset gcc-O2
  examples/demos.sh "$PWD/build/gcc-O2/octave"
}

dist() {
  if $have_windows; then
    cmake --preset windows
    cmake --build --preset windows --target flowrelax voxsample
  fi
  cmake --preset gcc-O2
  cmake --build --preset gcc-O2 --target dist
  ls -l build/gcc-O2/dist/*.tar.gz build/gcc-O2/dist/*.zip 2>/dev/null || true
}

test_all() {
  local passed=0 failed=0 broken=() times=() log start
  log=$(mktemp)
  for preset in "${test_presets[@]}"; do
    echo "=== $preset"
    start=$SECONDS
    if ! cmake --workflow --preset "$preset" 2>&1 | tee "$log"; then
      broken+=("$preset")
    fi
    times+=("$preset $((SECONDS - start))s")
    echo "=== $preset took $((SECONDS - start)) s"
    # ctest closes with "N% tests passed, F tests failed out of T".
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [ -z "$line" ]; then
      broken+=("$preset(no tests ran)")
      continue
    fi
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  done
  rm -f "$log"
  echo "time per configuration: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
  [ ${#broken[@]} -eq 0 ] || echo "failed configurations: ${broken[*]}"
  echo "total: $passed passed, $failed failed"
  [ ${#broken[@]} -eq 0 ] && [ "$failed" -eq 0 ]
}

case "${1:-}" in
  run) tools/install-deps.sh && run ;;
  test) tools/install-deps.sh && test_all ;;
  dist) tools/install-deps.sh && dist ;;
  *) echo "usage: $0 run|test|dist" >&2; exit 2 ;;
esac
