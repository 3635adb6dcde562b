#!/bin/sh
# Runs a Windows program under Wine, quietly, in a prefix of its own so that
# tests never touch the user's ~/.wine.
#
#   wine-run.sh PROGRAM [ARGS...]   run PROGRAM (making the prefix first if needed)
#   wine-run.sh --prepare           only make the prefix, and wait until it is ready
#
# Wine's first start in a new prefix builds it, which takes far longer than a
# program run (tens of seconds on a loaded machine). That step is done here
# explicitly, once, under a lock, and waited for with wineserver --wait, so
# that concurrent test runs neither race it nor count it against their
# timeouts. A prefix counts as made only when the marker file exists, so one
# left half-built by an interrupted run is built again.
set -e
: "${WINEPREFIX:=${TMPDIR:-/tmp}/flowmex-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
marker="$WINEPREFIX/.flowmex-prefix-ready"

prepare() {
  [ -f "$marker" ] && return 0
  if ! mkdir -p "$(dirname "$WINEPREFIX")" 2>/dev/null; then
    echo "wine-run.sh: could not create the Wine prefix '$WINEPREFIX': its parent folder cannot be made" >&2
    exit 1
  fi
  (
    flock 9
    [ -f "$marker" ] && exit 0
    status=0
    wineboot --init >"$WINEPREFIX.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && { wineserver --wait >>"$WINEPREFIX.log" 2>&1 || status=$?; }
    if [ "$status" -ne 0 ]; then
      echo "wine-run.sh: could not create the Wine prefix '$WINEPREFIX': wineboot exited with status $status (its output: $WINEPREFIX.log)" >&2
      exit "$status"
    fi
    touch "$marker"
  ) 9>"$WINEPREFIX.lock"
}

if [ "${1:-}" = "--prepare" ]; then
  prepare
  exit 0
fi
prepare
# Wine's own processes (wineserver, services.exe, ...) outlive the program that
# starts them and keep its output open, so a test whose program started them
# would not end until they do. They are started here, apart from the caller's
# output, under the prefix's lock (a second program waits until they are up).
# The server waits 30 s for more clients before it ends: one that ends as its
# last client leaves can still accept the next one and then drop it ("recvmsg:
# Connection reset by peer"), which never happens while tests keep it busy.
# wineserver -p30 starts nothing, with status 2, when one already runs.
(
  flock 9
  if wineserver -p30 9>&- </dev/null >/dev/null 2>&1; then
    wine cmd /c exit 9>&- </dev/null >/dev/null 2>&1 || true
  fi
) 9>"$WINEPREFIX.lock"
# Wine's own messages are off (WINEDEBUG), so a program that dies under it
# would leave no trace: its status at least is said.
#
# Under a full load of concurrent runs, Wine has been seen to end a program
# at once with status 1 and nothing written: the program never started. A
# program that ran writes something (the tests always do), so a run that
# failed having written nothing at all is made once more; one that fails
# again fails. The program's output is passed on once it has ended, each
# stream to its own.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
run() {
  status=0
  wine "$@" >"$out" 2>"$err" || status=$?
}
run "$@"
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  run "$@"
fi
cat "$out"
cat "$err" >&2
[ "$status" -eq 0 ] || echo "wine-run.sh: $1 ended with status $status" >&2
exit "$status"
