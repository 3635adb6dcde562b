#!/usr/bin/env bash
# bench/flow3d_bits.sh BEFORE AFTER [WORK]
#
# Whether a change of flow3d's M code changes anything it computes. BEFORE and
# AFTER are the Octave folders of two builds (build/<preset>/octave of the tree
# before the change and of the tree after it). With BEFORE's flow3d (renamed
# flow3d_before, behind a recording stand-in, bench/flow3d_bits/recorder), this
# runs the Octave suites that call flow3d (flow3d's own %! blocks, the flow3d,
# series, sessions and demo suites) and a table of pairs over every path of
# flow3d (bench/flow3d_bits/allpaths.m), saving each call's inputs, outputs,
# error and last warning in WORK/records; then runs AFTER's flow3d on every
# recorded call and compares u, v, w and info (without times) bit for bit, the
# error and the last warning (bench/flow3d_bits/replay.m), and the display
# text. WORK (default: a new temporary folder) keeps the records for more
# comparisons: a second run with the same WORK replays them again.
# A suite may fail under the recorder (its info has no times); that is
# beside the point: what it called is recorded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
work=${3:-$(mktemp -d)}
mkdir -p "$work"
bits=$here/flow3d_bits
if [ ! -d "$work/records" ]; then
  mkdir -p "$work/records" "$work/before"
  cp -r "$before/." "$work/before/"
  sed '1s/= flow3d(/= flow3d_before(/' "$before/flow3d.m" > "$work/before/flow3d_before.m"
  rm "$work/before/flow3d.m"
  path="addpath('$work/before'); addpath('$root/examples'); addpath('$root/tests/octave');"
  path="$path addpath('$bits'); addpath('$bits/recorder');"
  export FLOW3D_BITS_RECORDS=$work/records
  for suite in flow3d_before test_flow3d test_flow3d_scans test_flowseries test_registersessions \
               test_demo_head test_demo_contrast test_demo_mri test_demo_series; do
    octave-cli --eval "$path runsuite('$suite')" >"$work/$suite.log" 2>&1 &
  done
  octave-cli --eval "$path allpaths('$work/texts.mat', 'save')" >"$work/allpaths.log" 2>&1 &
  wait
  echo "recorded $(ls "$work/records" | wc -l) calls in $work/records"
fi
octave-cli --eval "addpath('$after'); addpath('$root/tests/octave'); addpath('$bits');
                   replay('$work/records'); allpaths('$work/texts.mat', 'compare');" \
  2>&1 | grep -v '^warning: \|^    \|^$' | tee "$work/replay.log" | grep -v '^level '
