#!/bin/sh
# Every cell of the peer table, one job per method and pair, on the given cores
# (one job at a time on each), all merging into bench/peers/results.json; then
# the README table from it. From the repository, after building gcc-O2:
#
#   bench/peers/run_all.sh 8-13              # every method on every pair
#   bench/peers/run_all.sh 8-13 jobs.txt     # the "method pair" lines of jobs.txt
#
# Each method is first checked on a translation (all at once, over the same
# cores); CHECK="m1 m2" checks only those, CHECK=none none of them.
set -eu
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 CORES [JOBS]  (CORES: e.g. 8-13 or 8,10,12)" >&2; exit 2; }
PY=/usr/bin/python3
PEERS=bench/peers/flow3d_peers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cores=$(echo "$1" | tr ',' '\n' | while IFS=- read -r lo hi; do seq "$lo" "${hi:-$lo}"; done)
if [ $# -ge 2 ]; then
    grep -v '^[[:space:]]*\(#\|$\)' "$2" > "$work/jobs"
else
    # The slow ones first, so that the cores finish together.
    kinds=$($PY -c "import sys; sys.path.insert(0, 'bench/peers'); import flow3d_peers as p; print(' '.join(p.KINDS))")
    for m in syn-ssd syn-cc elastix-affine-mi elastix-affine elastix-mi elastix-ms demons tvl1 ilk \
             flow3d-local flow3d flow3d-same flow3d-structure none; do
        for k in $kinds; do echo "$m $k"; done
    done > "$work/jobs"
fi

# Workers: each takes the next line of the queue, under a lock, until none is left.
run_queue() {
    for c in $cores; do
        (
            while :; do
                job=$(flock "$work/lock" sh -c 'head -n 1 "$1"; sed -i 1d "$1"' - "$work/queue")
                [ -n "$job" ] || break
                set -- $job
                taskset -c "$c" $PY $PEERS --no-warmup "$@" || echo "failed on core $c: $job" >> "$work/failed"
            done
        ) &
    done
    wait
}

methods=$(cut -d' ' -f1 "$work/jobs" | awk '!seen[$0]++')
: > "$work/queue"
for m in ${CHECK:-$methods}; do
    [ "$m" = none ] || echo "--methods $m --pairs= --results=" >> "$work/queue"
done
run_queue
if [ -s "$work/failed" ]; then cat "$work/failed" >&2; exit 1; fi

awk '{print "--no-check --methods " $1 " --pairs " $2}' "$work/jobs" > "$work/queue"
run_queue
[ ! -s "$work/failed" ] || cat "$work/failed" >&2
$PY bench/peers/peer_table.py --readme README.md
