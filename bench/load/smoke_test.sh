#!/usr/bin/env bash
# Every scenario of hub_load, in miniature, against the hub and both
# baselines: each run must finish with "ok":true. Catches a generator or a
# baseline that no longer speaks the protocol before `make bench` does.
#
#   smoke_test.sh <hub> <hub_load> <bare_relay> <node_relay.js>
set -uo pipefail
HUB=$1 LOAD=$2 BARE=$3 NODE_RELAY=$4
WORK=$(mktemp -d)
SERVER_PID=""
trap '[[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"' EXIT
passed=0 failed=0

start() { # start NAME auth|noauth
  local flag=()
  [[ $2 == noauth ]] && flag=(--no-wallet-auth)
  # Port 0: each server names the port it got ("signaling on" / "listening on").
  : >"$WORK/server.log"
  case $1 in
    hub) "$HUB" --addr=127.0.0.1:0 --stun= "${flag[@]}" 2>"$WORK/server.log" & ;;
    bare) "$BARE" --addr 127.0.0.1:0 "${flag[@]}" 2>"$WORK/server.log" & ;;
    node) node "$NODE_RELAY" --addr 127.0.0.1:0 "${flag[@]}" 2>"$WORK/server.log" & ;;
  esac
  SERVER_PID=$!
  PORT=""
  for _ in $(seq 200); do
    [[ -z $PORT ]] && PORT=$(sed -n 's/.*\(signaling\|listening\) on 127\.0\.0\.1:\([0-9]*\) .*/\2/p; s/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/server.log" | head -1)
    if [[ -n $PORT ]] && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

check() { # check SERVER auth|noauth hub_load-arguments...
  local server=$1 auth=$2 out
  shift 2
  if ! start "$server" "$auth"; then
    echo "FAIL $server: did not listen"; failed=$((failed + 1)); return
  fi
  out=$(timeout 60 "$LOAD" "$@" --url "ws://127.0.0.1:$PORT/ws" --pid "$SERVER_PID" 2>&1)
  kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; SERVER_PID=""
  if [[ $out == *'"ok":true'* ]]; then
    echo "ok   $server $1: $out"; passed=$((passed + 1))
  else
    echo "FAIL $server $*: $out"; sed 's/^/  server: /' "$WORK/server.log" | tail -5; failed=$((failed + 1))
  fi
}

for server in hub bare node; do
  check "$server" noauth relay --pairs 4 --window 2 --duration 0.3 --warmup 0.1
  check "$server" noauth relay --pairs 2 --type data --size 1024 --duration 0.3 --warmup 0.1
  check "$server" noauth rate --pairs 4 --rate 400 --duration 0.3 --warmup 0.1
  check "$server" auth storm --clients 30 --wallet-size 10
  check "$server" noauth idle --clients 40 --sources 4 --procs 2 --settle-ms 100
done
echo "$passed passed, $failed failed"
((failed == 0))
