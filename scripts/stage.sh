#!/usr/bin/env bash
# One stage of `make test`, timed: its wall-clock and CPU seconds (user +
# system, of everything it started) go to a line of STAGE_LOG.
#
#   scripts/stage.sh NAME COMMAND...   run COMMAND as stage NAME
#   scripts/stage.sh --report          print the table of STAGE_LOG
set -uo pipefail
log=${STAGE_LOG:?STAGE_LOG names the file of stage times}

seconds() { # "1m2.345s" -> 62.3
  local m=${1%%m*} s=${1#*m}
  s=${s%s}
  awk -v m="$m" -v s="$s" 'BEGIN { printf "%.1f", m * 60 + s }' </dev/null
}

if [[ ${1:-} == --report ]]; then
  [[ -f $log ]] || exit 0
  echo
  echo "stage times (wall and CPU seconds; CPU counts every core):"
  awk '{ printf "  %-14s %8.1f s wall %9.1f s CPU  %s\n", $1, $2, $3, $4; w += $2; c += $3 }
       END { printf "  %-14s %8.1f s wall %9.1f s CPU  (%.1f min)\n", "total", w, c, w / 60 }' "$log"
  exit 0
fi

name=${1:?stage name}
shift
start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
# The second line of `times` is the user and system time of this shell's
# children; run in this shell (a pipe would ask a subshell, which has none).
times_file=$(mktemp)
times >"$times_file"
read -r user sys < <(sed -n 2p "$times_file")
rm -f "$times_file"
cpu=$(awk -v u="$(seconds "$user")" -v s="$(seconds "$sys")" 'BEGIN { printf "%.1f", u + s }')
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
result=ok
((status == 0)) || result="FAILED($status)"
echo "$name $wall $cpu $result" >>"$log"
exit $status
