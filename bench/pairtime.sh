#!/usr/bin/env bash
# bench/pairtime.sh BEFORE AFTER FOLDER ROUNDS NAME...
#
# flow3d's time on one thread, before and after a change, on pairs that
# bench/alignpairs.py wrote into FOLDER. BEFORE and AFTER are the Octave
# folders of two builds (build/<preset>/octave). Each round runs one Octave
# with BEFORE's flow3d and then one with AFTER's, each calling flow3d once on
# every pair (bench/pairtime.m); after ROUNDS rounds it prints, a pair a line,
# the median seconds of each, their ratio (after over before), the mean
# end-point error of each and the terms taken. Run it on one core
# (taskset -c N) so that both builds are timed alike. PAIRTIME_OPTIONS, when
# set, is M text of Name, Value pairs for flow3d (e.g. "'intensity', 'same'").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
folder=$3
rounds=$4
shift 4
names=$(printf "'%s', " "$@")
work=$(mktemp -d)
for ((r = 1; r <= rounds; r++)); do
  for side in before after; do
    dir=$before
    [ "$side" = after ] && dir=$after
    octave-cli --eval "addpath('$dir'); addpath('$here');
                       pairtime('$folder', {${names%, }}, '$work/$side.txt'${PAIRTIME_OPTIONS:+, $PAIRTIME_OPTIONS});" >/dev/null
  done
done
/usr/bin/python3 - "$work" "$@" <<'PY'
import statistics, sys
work, names = sys.argv[1], sys.argv[2:]
rows = {}
for side in ("before", "after"):
    for line in open(f"{work}/{side}.txt"):
        name, t, epe, term = line.split()
        rows.setdefault((side, name), []).append((float(t), float(epe), term))
print(f"{'pair':18} {'before s':>9} {'after s':>9} {'ratio':>6} {'epe before':>11} {'epe after':>11}  terms")
for name in names:
    b, a = rows[("before", name)], rows[("after", name)]
    tb = statistics.median(x[0] for x in b)
    ta = statistics.median(x[0] for x in a)
    print(f"{name:18} {tb:9.3f} {ta:9.3f} {ta / tb:6.3f} {b[0][1]:11.6f} {a[0][1]:11.6f}  {b[0][2]} -> {a[0][2]}")
PY
rm -rf "$work"
