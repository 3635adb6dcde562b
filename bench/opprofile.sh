#!/usr/bin/env bash
# bench/opprofile.sh OCTAVE FOLDER NAME [OPTIONS]
#
# Where flow3d's time goes on one pair: copies the Octave folder of a build
# (build/<preset>/octave) to a temporary folder, renames its flowlevel module
# flowlevel_timed and puts bench/opprofile/flowlevel.m in its place, which
# times every call by operation and size; then runs flow3d on the pair NAME
# that bench/alignpairs.py wrote into FOLDER, on one thread
# (bench/opprofile/opprofilepair.m). OPTIONS: M text of Name, Value pairs for
# flow3d (e.g. "'intensity', 'same'"). Run it on one core (taskset -c N).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
octave=$(cd "$1" && pwd)
work=$(mktemp -d)
cp -r "$octave/." "$work/"
mv "$work/flowlevel.mex" "$work/flowlevel_timed.mex"
cp "$here/opprofile/flowlevel.m" "$work/flowlevel.m"
octave-cli --eval "addpath('$work'); addpath('$here'); addpath('$here/opprofile');
                   opprofilepair('$2', '$3'${4:+, $4});"
rm -rf "$work"
