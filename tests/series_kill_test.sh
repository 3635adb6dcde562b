#!/usr/bin/env bash
# A frame's task cut off leaves no finished file, and running it again completes it
# with the same bits as a run that was never interrupted:
#  - killed (SIGKILL) while flow3d works, as a scheduler kills a task past its time;
#  - stopped while the field is written, by a file-size limit the write runs into,
#    as a full disk or quota stops it.
#
#   series_kill_test.sh OCTAVE TOOLBOX_DIR EXAMPLES_DIR
set -euo pipefail

octave=$1
export FLOWMEX_TOOLBOX FLOWMEX_EXAMPLES
FLOWMEX_TOOLBOX=$(cd "$2" && pwd -P)
FLOWMEX_EXAMPLES=$(cd "$3" && pwd -P)

work=$(mktemp -d "${TMPDIR:-/tmp}/flowmex-kill.XXXXXX")
task=""
cleanup() {
  local status=$?
  if [ -n "$task" ]; then
    kill -KILL "$task" 2>/dev/null || true
    wait "$task" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

octavem() {
  "$octave" --norc --quiet --no-history --eval "$1"
}

# Plans frame 2 of functional.nii in the folder $1 with the flow3d options $2
# (M code for a cell array).
plan() {
  FLOWMEX_OUT=$1 octavem "addpath(getenv('FLOWMEX_TOOLBOX'), getenv('FLOWMEX_EXAMPLES'));
    flowseries(nibabeldata('functional.nii'), getenv('FLOWMEX_OUT'), 'frames', 2, 'flow', $2, 'run', false);" >/dev/null
}

# Runs the task of frame 2 in the folder $1.
frametask() {
  FLOWMEX_OUT=$1 exec "$octave" --norc --quiet --no-history \
    --eval "addpath(getenv('FLOWMEX_TOOLBOX')); flowframe(getenv('FLOWMEX_OUT'), 2);"
}

# Only a finished field may carry the frame's name; nothing else may look like one.
nofinished() {
  local found
  found=$(find "$1" -name 'frame_*.nii' -print)
  [ -z "$found" ] || fail "$2 left a file that looks finished: $found"
}

# Reruns the task and checks its field against an uninterrupted run in $2.
rerun() {
  (frametask "$1") >"$work/rerun.log" 2>&1 || fail "the rerun failed: $(cat "$work/rerun.log")"
  (frametask "$2") >"$work/reference.log" 2>&1 || fail "the reference run failed: $(cat "$work/reference.log")"
  cmp -s "$1/frame_0002.nii" "$2/frame_0002.nii" || fail "the rerun's field differs from an uninterrupted run's"
  FLOWMEX_OUT=$1 octavem "addpath(getenv('FLOWMEX_TOOLBOX')); S = flowgather(getenv('FLOWMEX_OUT')); assert(isequal(S.frames, 2));" >/dev/null \
    || fail "flowgather does not take the rerun's field"
}

# Killed while flow3d works: a frame made slow by many warps on one level, killed
# as soon as it says it started. Octave may take a while to get there on a busy
# machine; the frame itself takes far longer.
slow="{'levels', 1, 'warps', 1000}"
plan "$work/killed" "$slow"
plan "$work/killed-reference" "$slow"
frametask "$work/killed" >"$work/killed.log" 2>&1 &
task=$!
until=$((SECONDS + 180))
while [ "$SECONDS" -lt "$until" ]; do
  grep -q 'flowframe: frame 2 against' "$work/killed.log" && break
  kill -0 "$task" 2>/dev/null || break
  sleep 0.05
done
grep -q 'flowframe: frame 2 against' "$work/killed.log" || fail "the task did not start: $(cat "$work/killed.log")"
kill -KILL "$task"
status=0
wait "$task" || status=$?
task=""
[ "$status" -eq 137 ] || fail "the task was not killed mid-frame (it ended with status $status)"
nofinished "$work/killed" "a task killed mid-frame"
FLOWMEX_OUT="$work/killed" octavem "addpath(getenv('FLOWMEX_TOOLBOX'));
  try
    flowgather(getenv('FLOWMEX_OUT')); error('gathered a series with a frame missing');
  catch err
    assert(strcmp(err.identifier, 'flowgather:missing'), err.message);
    assert(~isempty(regexp(err.message, ': 2$', 'once')), err.message);
  end" >/dev/null || fail "flowgather did not report frame 2 as missing"
rerun "$work/killed" "$work/killed-reference"
echo "killed mid-frame: no finished file; the rerun completed it, equal to the bit"

# Stopped while writing: the field (13 kB) does not fit under a limit of 8 kB.
plan "$work/cut" "{}"
plan "$work/cut-reference" "{}"
status=0
(ulimit -f 8 && frametask "$work/cut") >"$work/cut.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the write under the limit did not fail"
grep -q 'flowwrite:\|cannot write\|File size limit' "$work/cut.log" \
  || fail "the task did not stop in the write: $(cat "$work/cut.log")"
nofinished "$work/cut" "a task cut off in its write"
rerun "$work/cut" "$work/cut-reference"
echo "cut off while writing (status $status): no finished file; the rerun completed it, equal to the bit"
