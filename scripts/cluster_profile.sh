#!/usr/bin/env bash
# Instructions the hubs spend per relayed message, counted by callgrind:
# the same fixed-rate relay on one hub, then split over two hubs of one
# nats-server, each hub under valgrind with instrumentation on only while
# the generator runs. Prints one line per layout:
#   one hub:  <Ir> instructions, <n> messages, <Ir/n> per message
#   two hubs: A <Ir/n> + B <Ir/n> = <sum> per message
# A message crossing hubs passes through both (read and publish on one,
# delivery and write on the other); with pairs split evenly each hub does
# both halves for half the messages, so the sum is one message's cost.
#
#   scripts/cluster_profile.sh                 # build/hub
#   HUB_BINARY=/tmp/old/hub scripts/cluster_profile.sh
#   SCENARIO=storm scripts/cluster_profile.sh  # per registration instead:
#     CLIENTS (1000) clients in wallets of 10 register with Ed25519 at once
# Knobs: RATE (400 msg/s offered), DURATION (10 s), PAIRS (20), SIZE (100),
# KEEP (a folder to keep the callgrind files in, for callgrind_annotate),
# CPUS ("A B NATS": pins hub A (and the single hub), hub B and nats-server,
# as the bench does; a hub alone on a CPU waits for locks instead of
# spinning, which changes what it counts).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
HUB=${HUB_BINARY:-$BUILD_DIR/hub}
LOAD=${LOAD_BINARY:-$BUILD_DIR/bench/hub_load}
RATE=${RATE:-400}
DURATION=${DURATION:-10}
read -r -a CPU_OF <<<"${CPUS:-}"
pin() { # pin INDEX: the taskset prefix for CPU_OF[INDEX], or nothing
  if [[ -n ${CPU_OF[$1]:-} ]]; then echo "taskset -c ${CPU_OF[$1]}"; fi
}
PAIRS=${PAIRS:-20}
SIZE=${SIZE:-100}
SCENARIO=${SCENARIO:-rate}
CLIENTS=${CLIENTS:-1000}
case $SCENARIO in rate | storm) ;; *) echo "profile: unknown SCENARIO $SCENARIO" >&2; exit 2 ;; esac
AUTH=(--no-wallet-auth)
UNIT=message
[[ $SCENARIO == storm ]] && AUTH=() UNIT=registration
WORK=$(mktemp -d)
# A storm opens a socket per client.
ulimit -n "$(ulimit -Hn)"
KEEP=${KEEP:-}
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { # listening PORT: within 60 s (valgrind starts slowly)
  local i
  for i in $(seq 1200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "profile: nothing listens on $1" >&2
  return 1
}

# hub_under_callgrind NAME CPU-INDEX PORT ARGS...: sets HUB_PID.
hub_under_callgrind() {
  local name=$1 cpu=$2 port=$3
  shift 3
  # shellcheck disable=SC2046
  $(pin "$cpu") valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/$name.out" \
    "$HUB" --addr="127.0.0.1:$port" --stun= --ws-per-ip=0 "${AUTH[@]}" "$@" 2>"$WORK/$name.log" &
  HUB_PID=$!
  PIDS+=("$HUB_PID")
  listening "$port"
}

instructions() { # instructions FILE: the total of a callgrind file
  awk '/^totals:/ { print $2; exit }' "$1"
}

# measure NAME... : runs the generator with instrumentation on in each hub
# named, then dumps and stops them. Sets MESSAGES.
measure() {
  local url2=() line
  [[ -n ${URL2:-} ]] && url2=(--url2 "$URL2")
  for n in "$@"; do callgrind_control -i on "${PID_OF[$n]}" >/dev/null; done
  local load=(rate --rate "$RATE" --pairs "$PAIRS" --size "$SIZE" --duration "$DURATION")
  [[ $SCENARIO == storm ]] && load=(storm --clients "$CLIENTS" --wallet-size 10 --timeout-ms 120000)
  line=$("$LOAD" "${load[@]}" --url "$URL1" "${url2[@]}" 2>>"$WORK/load.log" | tail -1) ||
    { echo "profile: the generator failed: $line" >&2; tail -5 "$WORK/load.log" >&2; }
  for n in "$@"; do callgrind_control -i off "${PID_OF[$n]}" >/dev/null; done
  for n in "$@"; do
    kill -TERM "${PID_OF[$n]}" 2>/dev/null || true
    wait "${PID_OF[$n]}" 2>/dev/null || true
  done
  if [[ $SCENARIO == storm ]]; then
    MESSAGES=$CLIENTS # registrations, for the lines below
  else
    MESSAGES=$(python3 -c "import json,sys; r=json.loads(sys.argv[1]); print(round(r['msg_s']*$DURATION))" "$line")
  fi
}

declare -A PID_OF
# One hub.
p=$(free_port)
hub_under_callgrind one 0 "$p"
PID_OF[one]=$HUB_PID
URL1="ws://127.0.0.1:$p/ws" URL2=""
measure one
one=$(instructions "$WORK/one.out")
echo "one hub:  $one instructions, $MESSAGES ${UNIT}s, $((one / MESSAGES)) per $UNIT"

# Two hubs over one nats-server.
np=$(free_port)
$(pin 2) nats-server -a 127.0.0.1 -p "$np" -js -sd "$WORK/nats" 2>"$WORK/nats.log" &
PIDS+=($!)
listening "$np"
pa=$(free_port)
pb=$(free_port)
hub_under_callgrind a 0 "$pa" --nats "nats://127.0.0.1:$np" --node-id prof-a
PID_OF[a]=$HUB_PID
hub_under_callgrind b 1 "$pb" --nats "nats://127.0.0.1:$np" --node-id prof-b
PID_OF[b]=$HUB_PID
sleep 2 # each hub hears the other's heartbeat
URL1="ws://127.0.0.1:$pa/ws" URL2="ws://127.0.0.1:$pb/ws"
measure a b
a=$(instructions "$WORK/a.out")
b=$(instructions "$WORK/b.out")
echo "two hubs: A $((a / MESSAGES)) + B $((b / MESSAGES)) = $(((a + b) / MESSAGES)) per $UNIT," \
  "$MESSAGES ${UNIT}s (both hubs together: $(((a + b) * 100 / one))% of one hub's instructions for the same load)"
if [[ -n $KEEP ]]; then
  mkdir -p "$KEEP"
  cp "$WORK"/*.out "$KEEP"/
fi
