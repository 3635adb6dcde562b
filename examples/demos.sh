#!/usr/bin/env bash
# examples/demos.sh TOOLBOX [FIGURES]
#   Runs the demos in Octave as ./dev.sh run does (examples/demos.m: demo_head,
#   demo_contrast, demo_mri, demo_series), with the built modules and toolbox in TOOLBOX
#   (build/gcc-O2/octave), writing the figures to FIGURES (default:
#   examples/figures). OCTAVE names the Octave to start (default: octave-cli).
#
# The options: --norc, so that no startup file of the user's changes what the
# demos do; --no-history, because Octave 7 saves the session's command history
# at exit and, on an account without ~/.local/share/octave, fails to and prints
# "error: ignoring const execution_exception& while preparing to exit" after a
# successful run. The demos type no commands, so no history is lost, and
# nothing is written into the user's home.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 TOOLBOX [FIGURES]" >&2
  exit 2
fi
# The folders reach Octave as arguments and an environment variable read by
# fixed M code, never inside the code it evaluates.
FLOWMEX_FIGURES=${2:-$here/figures} exec "${OCTAVE:-octave-cli}" --norc --quiet --no-history \
  --path "$1" --path "$here" --eval "demos(getenv('FLOWMEX_FIGURES'))"
