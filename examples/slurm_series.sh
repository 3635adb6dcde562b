#!/usr/bin/env bash
# Submits a series planned by flowseries to Slurm: a job array with one task per
# frame that has no field yet, and a job that gathers once every task succeeded.
#
#   examples/slurm_series.sh [--toolbox DIR] [--matlab] OUTPUT [SBATCH_OPTION ...]
#
# OUTPUT is a folder holding a plan that flowseries wrote, e.g. in Octave
#   flowseries('/data/run 1/bold.nii', '/scratch/run1', 'flow', {'alpha', 0.01}, 'run', false)
# Each array task runs flowframe(OUTPUT, K) in its own octave-cli (with --matlab:
# matlab -batch), which writes OUTPUT/frame_K.nii under a temporary name and
# renames it when whole. The gather job runs flowgather and writes
# OUTPUT/motion.tsv; it fails, naming the frames, when any is missing. Run the
# script again after a failure and it submits only the frames still missing.
#
#   --toolbox DIR   the folder with the modules and the toolbox's M files, on every
#                   node (default: build/gcc-O2/octave beside this script's folder)
#   --matlab        run the tasks in MATLAB (the binary archive's folder as DIR)
#   SBATCH_OPTION   passed to both sbatch calls as they are (--partition, --time, ...)
#
# Nothing from the arguments is pasted into a command: the tasks get the folders
# in the environment (FLOWSERIES_OUTPUT, FLOWSERIES_TOOLBOX) and their frame in
# SLURM_ARRAY_TASK_ID, and fixed M code reads them with getenv, so any folder
# name works (sbatch's log-name patterns only refuse a backslash). Octave and
# MATLAB are found on PATH, or set FLOWSERIES_OCTAVE / FLOWSERIES_MATLAB.
# Frame numbers must stay below the cluster's MaxArraySize (1001 by default).
#
# Prints, one per line: "frames: LIST" (those submitted), "array: JOBID" (absent
# when nothing is missing) and "gather: JOBID". Task logs: OUTPUT/slurm/.
set -euo pipefail

# The tasks' own M code: fixed text, every value read from the environment.
frame_code="addpath(getenv('FLOWSERIES_TOOLBOX')); flowframe(getenv('FLOWSERIES_OUTPUT'), getenv('SLURM_ARRAY_TASK_ID'));"
gather_code="addpath(getenv('FLOWSERIES_TOOLBOX')); out = getenv('FLOWSERIES_OUTPUT'); S = flowgather(out, 'fields', false, 'table', fullfile(out, 'motion.tsv')); fprintf('flowgather: %d frames gathered into %s\n', numel(S.frames), fullfile(out, 'motion.tsv'));"
missing_code="addpath(getenv('FLOWSERIES_TOOLBOX')); s = flowgather(getenv('FLOWSERIES_OUTPUT'), 'missing', 'list'); fprintf('missing:%s\n', sprintf(' %d', s.missing));"

runm() {
  if [ "${FLOWSERIES_RUNNER:-octave}" = matlab ]; then
    exec "${FLOWSERIES_MATLAB:-matlab}" -batch "$1"
  fi
  # A task cancelled or past its time gets SIGTERM: Octave would then save its
  # workspace into the job's working folder.
  exec "${FLOWSERIES_OCTAVE:-octave-cli}" --norc --quiet --no-history \
    --eval "crash_dumps_octave_core(false); $1"
}

# Inside a job: sbatch runs its copy of this script with --job.
if [ "${1:-}" = --job ]; then
  case "${2:-}" in
    frame) runm "$frame_code" ;;
    gather) runm "$gather_code" ;;
  esac
  echo "slurm_series.sh: unknown job '${2:-}'" >&2
  exit 2
fi

usage() {
  sed -n '5p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
  exit 2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
toolbox="$here/../build/gcc-O2/octave"
runner=octave
while [ $# -gt 0 ]; do
  case "$1" in
    --toolbox) [ $# -ge 2 ] || usage; toolbox=$2; shift 2 ;;
    --toolbox=*) toolbox=${1#--toolbox=}; shift ;;
    --matlab) runner=matlab; shift ;;
    --help|-h) usage ;;
    --) shift; break ;;
    -*) echo "slurm_series.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
output=$1
shift
extra=("$@")

if [ ! -d "$output" ]; then
  echo "slurm_series.sh: no folder $output (plan the series with flowseries first)" >&2
  exit 1
fi
if [ ! -d "$toolbox" ]; then
  echo "slurm_series.sh: no toolbox folder $toolbox (build first, or give --toolbox)" >&2
  exit 1
fi
output=$(cd "$output" && pwd -P)
toolbox=$(cd "$toolbox" && pwd -P)
case "$output" in
  *\\*) echo "slurm_series.sh: sbatch cannot name logs in a folder with a backslash: $output" >&2
        exit 1 ;;
esac
export FLOWSERIES_OUTPUT="$output" FLOWSERIES_TOOLBOX="$toolbox" FLOWSERIES_RUNNER="$runner"

# The frames without a finished field, from the plan: one line "missing: K K ...".
listing=$( (runm "$missing_code") ) || {
  echo "slurm_series.sh: cannot read the plan in $output" >&2
  exit 1
}
line=$(grep -E '^missing:( [0-9]+)*$' <<<"$listing" | tail -n 1) || {
  echo "slurm_series.sh: unexpected answer from the toolbox: $listing" >&2
  exit 1
}
read -r -a missing <<<"${line#missing:}"

# Sbatch's --array list: runs of consecutive frames as ranges.
spec=""
i=0
while [ "$i" -lt "${#missing[@]}" ]; do
  j=$i
  while [ $((j + 1)) -lt "${#missing[@]}" ] && [ "${missing[j + 1]}" -eq $((missing[j] + 1)) ]; do
    j=$((j + 1))
  done
  part=${missing[i]}
  [ "$j" -gt "$i" ] && part="${missing[i]}-${missing[j]}"
  spec="${spec:+$spec,}$part"
  i=$((j + 1))
done

self="$here/$(basename "${BASH_SOURCE[0]}")"
logs="$output/slurm"
mkdir -p "$logs"
# In sbatch's file names % starts a pattern; %% is a plain %.
pattern=${logs//%/%%}
echo "frames: ${spec:-none}"
dependency=()
if [ -n "$spec" ]; then
  array=$(sbatch --parsable --job-name=flowframe --array="$spec" --export=ALL \
                 --output="$pattern/frame-%A_%a.log" "${extra[@]}" "$self" --job frame)
  array=${array%%;*}
  echo "array: $array"
  dependency=(--dependency="afterok:$array" --kill-on-invalid-dep=yes)
fi
gather=$(sbatch --parsable --job-name=flowgather "${dependency[@]}" --export=ALL \
                --output="$pattern/gather-%j.log" "${extra[@]}" "$self" --job gather)
echo "gather: ${gather%%;*}"
