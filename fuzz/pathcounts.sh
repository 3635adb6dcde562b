#!/bin/sh
# How many inputs of a corpus reach each path of a module, counted by the fuzz
# target itself: it runs every input once. The paths are the target's own:
# plain, SSE2 and AVX2 for the kernels of flowrelax and voxsample, each error
# and each part of the level work for flowlevel.
#
#   fuzz/pathcounts.sh [--require-all] FUZZER CORPUS...
#
# FUZZER is a target of the asan build (build/asan/fuzz/fuzz_flowrelax,
# fuzz_voxsample or fuzz_flowlevel); each CORPUS is a directory of inputs or a
# single input. Prints, e.g.,
#   flowrelax: 120 inputs, 95 accepted calls; inputs reaching plain 88, sse2 61, avx2 40
# With --require-all it fails when a path is reached by no input (AVX2 only
# where the processor runs it).
set -eu

require=0
if [ "${1-}" = --require-all ]; then
    require=1
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [--require-all] FUZZER CORPUS..." >&2
    exit 2
fi
fuzzer=$1
shift

# libFuzzer may copy the inputs it runs into its first corpus directory: give
# it an empty one of its own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
FLOWMEX_FUZZ_PATHS=1 "$fuzzer" -runs=0 "$scratch" "$@" > "$scratch.log" 2>&1 || {
    cat "$scratch.log" >&2
    rm -f "$scratch.log"
    echo "$0: $fuzzer failed on the corpus" >&2
    exit 1
}
line=$(grep '^paths: ' "$scratch.log" | tail -n 1)
rm -f "$scratch.log"
if [ -z "$line" ]; then
    echo "$0: $fuzzer printed no path counts" >&2
    exit 1
fi

# paths: MODULE inputs N valid N NAME N NAME N ... [(this processor runs no AVX2)]
noavx2=0
case "$line" in *"runs no AVX2"*) noavx2=1 ;; esac
set -- ${line%% (*}
module=$2 inputs=$4 valid=$6
shift 6
reaching= missing=
while [ $# -ge 2 ]; do
    reaching="$reaching${reaching:+, }$1 $2"
    if [ "$2" -eq 0 ] && ! { [ "$1" = avx2 ] && [ $noavx2 = 1 ]; }; then
        missing="$missing $1"
    fi
    shift 2
done
echo "$module: $inputs inputs, $valid accepted calls; inputs reaching $reaching$( [ $noavx2 = 1 ] && echo ' (this processor runs no AVX2)')"

if [ $require = 1 ] && [ -n "$missing" ]; then
    echo "$module: no input reaches the path(s):$missing" >&2
    exit 1
fi
