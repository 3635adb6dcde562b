#!/usr/bin/env bash
# ./dev.sh run          installs what is missing, builds the modules (the default build) and
#                       runs the demos with them in Octave (examples/demos.sh: demo_head.m,
#                       demo_contrast.m, demo_mri.m, demo_series.m), which write their figures to
#                       examples/figures/
# ./dev.sh test [NAME]  installs what is missing, builds every configuration (or only
#                       the one named, e.g. gcc-O2) and runs its tests
# ./dev.sh dist         installs what is missing, builds the default and (with MinGW-w64)
#                       the Windows modules, and makes the archives users install in
#                       build/gcc-O2/dist: the Octave package and the binary zip for MATLAB
set -euo pipefail
cd "$(dirname "$0")"

# The cores this process may use (its CPU affinity, as nproc reads it).
cores=$(nproc)

# The test configurations, longest first so that the long ones start first.
# asan: AddressSanitizer and UndefinedBehaviorSanitizer over every test, and a
# bounded libFuzzer run of each entry point; tsan: ThreadSanitizer; windows: the
# Windows modules, cross-built and tested under Wine, when those tools are here.
have_windows() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null
}
test_presets() {
  local presets=(asan clang-O0 gcc-O0 clang-O3 gcc-O2)
  if have_windows; then
    presets+=(windows)
  fi
  echo "${presets[@]}" tsan
}

run() {
  cmake --preset gcc-O2
  cmake --build --preset gcc-O2
  examples/demos.sh "$PWD/build/gcc-O2/octave"
}

dist() {
  if have_windows; then
    cmake --preset windows
    cmake --build --preset windows --target flowrelax voxsample flowlevel
  fi
  cmake --preset gcc-O2
  cmake --build --preset gcc-O2 --target dist
  ls -l build/gcc-O2/dist/*.tar.gz build/gcc-O2/dist/*.zip 2>/dev/null || true
}

# Configures and builds one configuration into build/NAME, its output in
# $logs/NAME.build.log; leaves its status and seconds beside the log. Called
# by the make that test_all starts, so that its compiles take their turns in
# that make's shared pool of jobs (no -j of its own).
build_one() {
  local preset=$1 logs=$2 start=$SECONDS status=0
  { cmake --preset "$preset" && cmake --build "build/$preset"; } >"$logs/$preset.build.log" 2>&1 \
    || status=$?
  echo "$status $((SECONDS - start))" >"$logs/$preset.build"
  if [ "$status" -eq 0 ]; then
    echo "=== $preset built in $((SECONDS - start)) s"
  else
    echo "=== $preset: the build failed (status $status); the end of $logs/$preset.build.log:"
    tail -n 40 "$logs/$preset.build.log"
  fi
}

# CTest's closing line in a configuration's test log, "N% tests passed, F tests
# failed out of T"; empty when no tests ran.
closingline() {
  grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true
}

# Runs the tests of one configuration with $2 at a time, its output in
# $logs/NAME.test.log; leaves its status and seconds beside the log.
test_one() {
  local preset=$1 jobs=$2 logs=$3 start=$SECONDS status=0
  ctest --preset "$preset" -j "$jobs" >"$logs/$preset.test.log" 2>&1 || status=$?
  echo "$status $((SECONDS - start))" >"$logs/$preset.test"
  echo "=== $preset tested in $((SECONDS - start)) s: $(closingline "$logs/$preset.test.log")"
}

test_all() {
  local all presets=("$@") preset
  read -ra all <<<"$(test_presets)"
  [ ${#presets[@]} -gt 0 ] || presets=("${all[@]}")
  for preset in "${presets[@]}"; do
    [[ " ${all[*]} " == *" $preset "* ]] || {
      echo "dev.sh: no test configuration '$preset' here (there are: ${all[*]})" >&2
      exit 2
    }
  done
  local logs=$PWD/build/test-logs start=$SECONDS
  rm -rf "$logs"
  mkdir -p "$logs"

  # Every configuration is configured and built at once. Their compiles share
  # one pool of as many jobs as there are cores: make's jobserver reaches the
  # make under each cmake --build, which is given no -j of its own.
  echo "=== building ${presets[*]} ($cores jobs)"
  {
    echo ".PHONY: all ${presets[*]}"
    echo "all: ${presets[*]}"
    for preset in "${presets[@]}"; do
      printf '%s:\n\t+@"%s" build-one %s "%s"\n' "$preset" "$PWD/dev.sh" "$preset" "$logs"
    done
  } >"$logs/Makefile"
  env -u CMAKE_BUILD_PARALLEL_LEVEL -u MAKEFLAGS -u MFLAGS make -s -j "$cores" -f "$logs/Makefile"
  local build_seconds=$((SECONDS - start))

  # Then the tests, only once every build is done: no test runs beside a
  # compile, and the default build's tests find the Windows modules they pack.
  # Several configurations at a time, each running several tests at once.
  local built=()
  for preset in "${presets[@]}"; do
    [ "$(cut -d' ' -f1 "$logs/$preset.build")" = 0 ] && built+=("$preset")
  done
  # The Windows tests go first, on their own and in a few seconds: under Wine,
  # short test programs have been seen to end at their start, with no output,
  # only while the other configurations' tests ran (never on their own, nor
  # under CPU load alone).
  local rest=()
  for preset in "${built[@]}"; do
    if [ "$preset" = windows ]; then
      echo "=== testing windows alone, $cores tests at a time"
      test_one windows "$cores" "$logs"
    else
      rest+=("$preset")
    fi
  done
  local at_once=$((cores / 2)) jobs
  [ "$at_once" -le ${#rest[@]} ] || at_once=${#rest[@]}
  [ "$at_once" -ge 1 ] || at_once=1
  # Half as many tests again as there are cores: many of them spend part of
  # their time starting Octave or waiting for a process of their own.
  jobs=$(((3 * cores + 2 * at_once - 1) / (2 * at_once)))
  [ "$jobs" -ge 2 ] || jobs=2
  [ ${#rest[@]} -eq 0 ] ||
    echo "=== testing ${rest[*]}: $at_once at a time, each running $jobs tests at a time"
  for preset in "${rest[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
    test_one "$preset" "$jobs" "$logs" &
  done
  wait

  # The summary: each configuration's times, what failed where, the totals.
  local passed=0 failed=0 broken=() times=() line f t
  for preset in "${presets[@]}"; do
    read -r status seconds <"$logs/$preset.build"
    if [ "$status" != 0 ]; then
      broken+=("$preset(build)")
      times+=("$preset build failed after $seconds s")
      continue
    fi
    local tstatus tseconds
    read -r tstatus tseconds <"$logs/$preset.test"
    times+=("$preset build $seconds s + tests $tseconds s")
    line=$(closingline "$logs/$preset.test.log")
    if [ -z "$line" ]; then
      broken+=("$preset(no tests ran)")
      echo "=== $preset: no tests ran; its output:"
      cat "$logs/$preset.test.log"
      continue
    fi
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
    if [ "$tstatus" != 0 ]; then
      broken+=("$preset")
      echo "=== $preset: its test output ($logs/$preset.test.log):"
      cat "$logs/$preset.test.log"
    fi
  done
  for preset in "${built[@]}"; do
    sed -n '/The following tests FAILED:/,/^Errors while running/p' "$logs/$preset.test.log" |
      sed -nE "s/^[[:space:]]*[0-9]+ - (.*)$/failed in $preset: \1/p"
  done
  echo "time per configuration: $(IFS=';'; echo "${times[*]}" | sed 's/;/; /g')"
  echo "wall time: $((SECONDS - start)) s (builds $build_seconds s, tests $((SECONDS - start - build_seconds)) s, $cores cores)"
  [ ${#broken[@]} -eq 0 ] || echo "failed configurations: ${broken[*]}"
  echo "total: $passed passed, $failed failed"
  [ ${#broken[@]} -eq 0 ] && [ "$failed" -eq 0 ]
}

case "${1:-}" in
  run) tools/install-deps.sh && run ;;
  test) shift; tools/install-deps.sh && test_all "$@" ;;
  dist) tools/install-deps.sh && dist ;;
  build-one) build_one "$2" "$3" ;;
  *) echo "usage: $0 run|test [CONFIGURATION]|dist" >&2; exit 2 ;;
esac
