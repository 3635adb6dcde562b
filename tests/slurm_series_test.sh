#!/usr/bin/env bash
# A Slurm cluster of one node, started here for this test alone, runs the series of
# nibabel's functional.nii as a job array through examples/slurm_series.sh; its
# fields must equal those of a sequential run in Octave bit for bit. Then two
# frames are deleted and a second submission must run only those two (one of them
# made to fail, which must keep the gather job from running), and a task cancelled
# mid-frame must leave no finished file and be completed by the next submission.
#
#   slurm_series_test.sh OCTAVE TOOLBOX_DIR EXAMPLES_DIR
#
# munged runs with a key made here, slurmctld and slurmd on loopback on ports no one
# listens on; every socket, pid, log, state and spool file lives in one temporary
# folder. Every daemon started here is stopped by its pid when the script ends, also
# on failure. Exits 77 (a skip) when Slurm's or munge's daemons are not installed.
# Prints the cluster's start time, the array's run time and the frames compared.
# FLOWMEX_KEEP=1 keeps the temporary folder (configuration, logs, fields) for a look.
set -euo pipefail

octave=$1
toolbox=$(cd "$2" && pwd -P)
examples=$(cd "$3" && pwd -P)
submit="$examples/slurm_series.sh"

for tool in munged munge slurmctld slurmd sbatch sinfo scontrol; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: no $tool (install slurm-wlm and munge: tools/install-deps.sh)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/flowmex-slurm.XXXXXX")
# munged wants every folder above its socket searchable by all.
chmod 755 "$work"
# The jobs run in the folder they are submitted from.
cd "$work"
pids=()
cleanup() {
  local status=$? pid
  # Jobs still running (after a failure) first: their slurmstepd outlives slurmd.
  if [ "${#pids[@]}" -ge 3 ]; then
    scancel --quiet --user="$user" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -z "$(squeue -h 2>/dev/null)" ] && ! compgen -G "$work/spool/${node}_*" >/dev/null && break
      sleep 0.2
    done
  fi
  # Last started, first stopped: slurmd, slurmctld, then munged.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$work"/*.log "$work"/out*/slurm/*.log; do
      [ -f "$log" ] || continue
      echo "--- $log"
      tail -n 30 "$log"
    done
  fi
  [ -n "${FLOWMEX_KEEP:-}" ] || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Seconds since the epoch, to the millisecond.
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Waits up to $1 seconds for the command after it to succeed.
waitfor() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# A port no local socket uses (listening or connected), from the kernel's tables.
used=" "
for table in /proc/net/tcp /proc/net/tcp6; do
  [ -r "$table" ] || continue
  while read -r _ address _; do
    [ "$address" = local_address ] || used+="$((16#${address##*:})) "
  done <"$table"
done
# Sets the variable named $1 to such a port, one not handed out before.
freeport() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    case "$used" in
      *" $port "*) ;;
      *) used+="$port "; printf -v "$1" '%d' "$port"; return ;;
    esac
  done
}

octavem() {
  "$octave" --norc --quiet --no-history --eval "$1"
}

started=$(now)

# munge: a fresh key of our own, readable by its owner only.
key="$work/munge.key"
(umask 077 && head -c 1024 /dev/urandom >"$key")
munged -F --key-file="$key" --socket="$work/munge.socket" --pid-file="$work/munged.pid" \
       --seed-file="$work/munged.seed" --log-file="$work/munged.log" 2>>"$work/munged.log" &
pids+=($!)
waitfor 60 munge -S "$work/munge.socket" -n >/dev/null 2>&1 </dev/null \
  || fail "munged did not answer on $work/munge.socket"

node=flowmexnode
cpus=$(nproc)

user=$(id -un)
freeport ctld_port
freeport slurmd_port
mkdir "$work/state" "$work/spool"
: >"$work/plugstack.conf"
cat >"$work/slurm.conf" <<EOF
ClusterName=flowmextest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
PlugStackConfig=$work/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Start waiting tasks as soon as CPUs are free, not in batches every 3 s.
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=3600
NodeName=$node NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=flowmex Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$work/slurm.conf"
# The daemons' own output goes to their log files; -D keeps them in the
# foreground, so that $! is their pid.
slurmctld -D -f "$SLURM_CONF" >/dev/null 2>>"$work/slurmctld.stderr.log" &
pids+=($!)
slurmd -D -N "$node" -f "$SLURM_CONF" >/dev/null 2>>"$work/slurmd.stderr.log" &
pids+=($!)
idle() { [ "$(sinfo -h -n "$node" -o '%T' 2>/dev/null)" = idle ]; }
waitfor 180 idle || fail "node $node did not come up idle: $(sinfo 2>&1)"
cluster_seconds=$(since "$started")
echo "cluster up: $node idle after $cluster_seconds s ($cpus CPUs)"

# The data, in folders whose names hold spaces, quotes and a % sign.
input_dir="$work/in put 'q' \"dq\""
array_out="$work/out array 'q' \"dq\" %a"
serial_out="$work/out serial"
mkdir -p "$input_dir"
export FLOWMEX_EXAMPLES="$examples" FLOWMEX_TOOLBOX="$toolbox"
functional=$(octavem "addpath(getenv('FLOWMEX_EXAMPLES')); fprintf('%s\n', nibabeldata('functional.nii'));" | tail -n 1)
cp "$functional" "$input_dir/functional.nii"
export FLOWMEX_INPUT="$input_dir/functional.nii" FLOWMEX_ARRAY="$array_out" FLOWMEX_SERIAL="$serial_out"
# A flow3d option other than its default, to show that the tasks get the plan's.
octavem "addpath(getenv('FLOWMEX_TOOLBOX')); flowseries(getenv('FLOWMEX_INPUT'), getenv('FLOWMEX_ARRAY'), 'flow', {'warps', 3}, 'run', false);"

# Submits what is missing in the folder $1; sets $submitted (the frames), $array
# and $gather (the job ids) and $began.
submit() {
  local out
  began=$(now)
  out=$("$submit" --toolbox "$toolbox" "$1" --time=10) || fail "submission failed: $out"
  echo "$out"
  submitted=$(sed -n 's/^frames: //p' <<<"$out")
  array=$(sed -n 's/^array: //p' <<<"$out")
  gather=$(sed -n 's/^gather: //p' <<<"$out")
  [[ "$gather" =~ ^[0-9]+$ ]] || fail "no gather job in: $out"
}

# Waits for the gather job, which must end in the state $1 (default COMPLETED);
# sets $array_seconds, from the submission.
waitgather() {
  local expected=${1:-COMPLETED} state
  ended() {
    state=$(scontrol show job -o "$gather" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | head -n 1)
    state=${state#JobState=}
    case "$state" in
      PENDING|RUNNING|CONFIGURING|COMPLETING|"") return 1 ;;
    esac
  }
  waitfor 600 ended || fail "gather job $gather not done after 600 s: $(squeue 2>&1)"
  [ "$state" = "$expected" ] || fail "gather job $gather ended $state, not $expected"
  array_seconds=$(since "$began")
}

runarray() {
  submit "$array_out"
  waitgather "$@"
}

runarray
[ "$submitted" = 2-20 ] || fail "submitted frames '$submitted', not 2-20"
first_seconds=$array_seconds
echo "array of 19 frames and the gather: $array_seconds s"
[ -f "$array_out/motion.tsv" ] || fail "the gather job wrote no motion.tsv"

# The same series in one Octave, one frame after another.
octavem "addpath(getenv('FLOWMEX_TOOLBOX')); S = flowseries(getenv('FLOWMEX_INPUT'), getenv('FLOWMEX_SERIAL'), 'flow', {'warps', 3}, 'workers', 0); assert(isequal(S.computed, 2:20));" >/dev/null

compare() {
  octavem "addpath(getenv('FLOWMEX_TOOLBOX'));
    A = flowgather(getenv('FLOWMEX_ARRAY')); B = flowgather(getenv('FLOWMEX_SERIAL'));
    bits = @(x) typecast(x(:), 'uint32');
    assert(isequal(A.frames, 2:20) && isequal(B.frames, 2:20));
    assert(isequal(bits(A.u), bits(B.u)) && isequal(bits(A.v), bits(B.v)) && isequal(bits(A.w), bits(B.w)), 'fields differ');
    fprintf('fields equal to the bit: %d frames of %dx%dx%d voxels\n', numel(A.frames), size(A.u, 1), size(A.u, 2), size(A.u, 3));"
  local k compared=0
  for k in $(seq 2 20); do
    name=$(printf 'frame_%04d.nii' "$k")
    cmp -s "$array_out/$name" "$serial_out/$name" || fail "$name differs between the array and the sequential run"
    compared=$((compared + 1))
  done
  echo "files equal byte for byte: $compared frames"
  frames_compared=$compared
}
compare

# A rerun submits only what is missing. Frame 12 cannot be written this time
# (a folder holds its name): its task fails, so the gather job never runs.
rm "$array_out/frame_0005.nii" "$array_out/frame_0012.nii"
mkdir "$array_out/frame_0012.nii"
runarray CANCELLED
[ "$submitted" = 5,12 ] || fail "the rerun submitted frames '$submitted', not 5,12"
[ -f "$array_out/frame_0005.nii" ] || fail "the rerun did not write frame 5"
grep -q 'cannot write' "$array_out"/slurm/frame-*_12.log || fail "frame 12's task did not fail in its write"
# Once it can be written, the next run submits frame 12 alone.
rmdir "$array_out/frame_0012.nii"
runarray
[ "$submitted" = 12 ] || fail "the second rerun submitted frames '$submitted', not 12"
compare
rerun_seconds=$array_seconds

# A task killed mid-frame, as scancel or a time limit kills it: a frame made slow
# by many warps on one level, cancelled once its log says it started.
slow_out="$work/out slow"
export FLOWMEX_SLOW="$slow_out"
octavem "addpath(getenv('FLOWMEX_TOOLBOX')); flowseries(getenv('FLOWMEX_INPUT'), getenv('FLOWMEX_SLOW'), 'frames', 2, 'flow', {'levels', 1, 'warps', 1000}, 'run', false);"
submit "$slow_out"
started_frame() { grep -qs 'flowframe: frame 2 against' "$slow_out"/slurm/frame-"$array"_2.log; }
waitfor 120 started_frame || fail "the slow task did not start"
scancel "$array"
waitgather CANCELLED
task_state=$(scontrol show job -o "$array" | grep -o 'JobState=[A-Z_]*' | head -n 1)
[ "$task_state" = JobState=CANCELLED ] || fail "the slow task ended ${task_state#JobState=}, not cancelled mid-frame"
[ ! -e "$slow_out/frame_0002.nii" ] || fail "a task cancelled mid-frame left a finished file"
[ ! -e "$work/octave-workspace" ] || fail "the cancelled task's Octave saved its workspace"
submit "$slow_out"
[ "$submitted" = 2 ] || fail "the rerun after the cancel submitted '$submitted', not 2"
waitgather
[ -f "$slow_out/frame_0002.nii" ] || fail "the rerun after the cancel wrote no field"
echo "a task cancelled mid-frame left no finished file; the rerun completed it"
echo "cluster start $cluster_seconds s; array of 19 frames and the gather $first_seconds s;" \
     "rerun of 1 frame and the gather $rerun_seconds s; frames compared bit for bit: $frames_compared"
