#!/bin/sh
# Runs a command in the background, its output in a log, while another runs
# in the foreground, then waits for the first:
#   alongside.sh <log> <background-command> <command>...
# The background command is a line for sh. Either one failing fails the
# whole, and a failed background command's log is shown. When the foreground
# command fails or is stopped, the background one is stopped with every
# process it started.
set -u
usage="usage: alongside.sh <log> <background-command> <command>..."
log=${1:?$usage}
background=${2:?$usage}
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
mkdir -p "$(dirname "$log")"
rm -f "$log.status"

# In a session of its own, so that one signal reaches all it started. A
# background job is no process group leader, so setsid runs it in place and
# $! is the session's id.
setsid sh -c 'sh -c "$1"; echo $? >"$0.status"' "$log" "$background" >"$log" 2>&1 </dev/null &
job=$!

show_failure() {
  tail -n 40 "$log" >&2
  echo "alongside: failed: $background (whole log: $log)" >&2
}
stop() {
  kill -s TERM -- "-$job" 2>/dev/null || true
  wait "$job" 2>/dev/null
  status=$(cat "$log.status" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = 0 ] || show_failure
}
trap stop EXIT

# The foreground command runs as a job in a session of its own too, so that
# a signal stops it and all it started at once rather than after it ends.
setsid "$@" &
main=$!
end() {
  kill -s TERM -- "-$main" 2>/dev/null
  wait "$main"
  exit "$1"
}
trap 'end 130' INT
trap 'end 143' TERM HUP
wait "$main" || exit $?

trap - EXIT INT TERM HUP
wait "$job"
status=$(cat "$log.status" 2>/dev/null || echo 1)
[ "$status" = 0 ] || { show_failure; exit 1; }
