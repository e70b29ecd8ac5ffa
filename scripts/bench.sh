#!/usr/bin/env bash
# The hub beside two baselines, driven by one load generator (bench/load):
# the bare Beast relay (bench/baseline/bare_relay.cpp) and the Node `ws`
# relay (bench/baseline/node_relay.js). Writes bench/RESULTS.md.
#
#   scripts/bench.sh                  # every scenario: relay rate storm idle cluster (make bench)
#   scripts/bench.sh relay            # one scenario (or several: relay storm)
#   ROUNDS=1 scripts/bench.sh storm   # a quick look
# A full run then soaks the hub for SOAK_SECONDS (600) with e2e/soak.
#
# Each figure is run ROUNDS times (default 3); within a round the three
# servers run one after the other, so a round's ratios compare servers under
# the same machine weather. Before every run the script waits (at most
# QUIET_MAX seconds) for the machine to go quiet. The server runs on
# SERVER_CPU and the generator on LOAD_CPU (taskset), each alone.
#
# The cluster scenario runs two hubs and nats-server on HUB_A_CPU, HUB_B_CPU
# and NATS_CPU (each SERVER_CPU unless given: all three on one CPU), the one
# hub it compares them with on HUB_A_CPU. HUB_BINARY measures another build
# of the hub with this script (a "before" figure); SKIP_BUILD=1 uses what
# BUILD_DIR holds as it is.
# Other knobs: SERVERS ("hub bare node"), IDLE_LEVELS ("1000 10000 20000"),
# BUILD_DIR (build), OUT (bench/RESULTS.md for a full run, else
# build/bench/RESULTS-partial.md), BENCH_LOCK (a file: builds take
# it shared, measuring takes it exclusive, for machines shared with others),
# HUB_EXTRA_ARGS (more hub options, split at spaces, e.g.
# "--metrics-addr=127.0.0.1:9100" to measure the hub with its metrics on).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
SERVERS=${SERVERS:-"hub bare node"}
IDLE_LEVELS=${IDLE_LEVELS:-"1000 10000 20000"}
BUILD_DIR=${BUILD_DIR:-build}
QUIET_MAX=${QUIET_MAX:-3}
QUIET_BUSY=${QUIET_BUSY:-10}
SERVER_CPU=${SERVER_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
HUB_A_CPU=${HUB_A_CPU:-$SERVER_CPU}
HUB_B_CPU=${HUB_B_CPU:-$SERVER_CPU}
NATS_CPU=${NATS_CPU:-$SERVER_CPU}
BENCH_LOCK=${BENCH_LOCK:-}
read -r -a HUB_EXTRA <<<"${HUB_EXTRA_ARGS:-}"
# A partial run does not overwrite the full table.
if (($# > 0)); then
  SCENARIOS=("$@")
  OUT=${OUT:-$BUILD_DIR/bench/RESULTS-partial.md}
else
  SCENARIOS=(relay rate storm idle cluster)
  OUT=${OUT:-bench/RESULTS.md}
fi
for s in "${SCENARIOS[@]}"; do
  case $s in relay | rate | storm | idle | cluster) ;; *) echo "bench: unknown scenario $s" >&2; exit 2 ;; esac
done

with_lock() { # with_lock -s|-x command...: under BENCH_LOCK when one is given
  local mode=$1; shift
  if [[ -n $BENCH_LOCK ]]; then flock "$mode" "$BENCH_LOCK" "$@"; else "$@"; fi
}

# --- build ---------------------------------------------------------------
if [[ -z ${SKIP_BUILD:-} ]]; then
bash scripts/install-deps.sh
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  with_lock -s cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
grep -q 'CMAKE_BUILD_TYPE:STRING=Release' "$BUILD_DIR/CMakeCache.txt" ||
  { echo "bench: $BUILD_DIR is not a Release build" >&2; exit 1; }
with_lock -s cmake --build "$BUILD_DIR" --target hub hub_load bare_relay verify_rate
if [[ ! -d bench/baseline/node_modules || bench/baseline/package-lock.json -nt bench/baseline/node_modules ]]; then
  (cd bench/baseline && npm ci --no-audit --no-fund --loglevel=error)
  touch bench/baseline/node_modules
fi
fi
HUB=${HUB_BINARY:-$BUILD_DIR/hub}
LOAD=$BUILD_DIR/bench/hub_load
BARE=$BUILD_DIR/bench/bare_relay
VERIFY_RATE=$BUILD_DIR/bench/verify_rate

# --- machine -------------------------------------------------------------
# Servers and generator inherit the raised open-file limit; 20k idle clients
# need it. Each side keeps some descriptors for itself, so the top level is
# capped below the hard limit when that is low.
ulimit -n "$(ulimit -Hn)"
FD_LIMIT=$(ulimit -n)
if (($(nproc) >= 2)); then
  PIN_SERVER=(taskset -c "$SERVER_CPU")
  PIN_LOAD=(taskset -c "$LOAD_CPU")
  PIN_A=(taskset -c "$HUB_A_CPU")
  PIN_B=(taskset -c "$HUB_B_CPU")
  PIN_NATS=(taskset -c "$NATS_CPU")
else
  PIN_SERVER=()
  PIN_LOAD=()
  PIN_A=()
  PIN_B=()
  PIN_NATS=()
fi

CLUSTER_RUN=0
WORK=$(mktemp -d)
SERVER_PID=""
EXTRA_PIDS=()
URL2=""
cleanup() {
  if [[ -n $SERVER_PID ]]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  for p in "${EXTRA_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
RESULTS=$WORK/results.jsonl
: >"$RESULTS"

if [[ -n $BENCH_LOCK ]]; then
  exec 9>"$BENCH_LOCK"
  echo "bench: waiting for $BENCH_LOCK"
  flock -x 9
fi
START=$(date +%s)

# Busy share of all CPUs (percent) over half a second, from /proc/stat.
busy_percent() {
  local a b
  read -r -a a < <(head -1 /proc/stat)
  sleep 0.5
  read -r -a b < <(head -1 /proc/stat)
  local ta=0 tb=0 i
  for i in 1 2 3 4 5 6 7 8; do ta=$((ta + a[i])); tb=$((tb + b[i])); done
  local idle=$(((b[4] + b[5]) - (a[4] + a[5]))) total=$((tb - ta))
  ((total > 0)) || { echo 0; return; }
  echo $((100 - 100 * idle / total))
}

# Waits, at most QUIET_MAX seconds, until the machine is quiet; sets BUSY.
wait_quiet() {
  local deadline=$((SECONDS + QUIET_MAX))
  BUSY=$(busy_percent)
  while ((BUSY > QUIET_BUSY && SECONDS < deadline)); do BUSY=$(busy_percent); done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listening() { # listening PORT: within 5 s
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# start_server NAME auth|noauth: sets SERVER_PID and PORT once it accepts.
# hub2 is two hubs over one nats-server (on HUB_A_CPU, HUB_B_CPU, NATS_CPU):
# PORT is the first hub, URL2 the second one's WebSocket URL. In the cluster
# scenario the single hub runs on HUB_A_CPU.
start_server() {
  local name=$1 auth=$2 flag=()
  [[ $auth == noauth ]] && flag=(--no-wallet-auth)
  # The generator's clients of a cluster run all come from one address,
  # more of them than one address may hold by default.
  [[ $CLUSTER_RUN == 1 ]] && flag+=(--ws-per-ip=0)
  PORT=$(free_port)
  URL2=""
  if [[ $name == hub2 ]]; then
    local nport port2
    nport=$(free_port)
    port2=$(free_port)
    mkdir -p "$WORK/nats"
    "${PIN_NATS[@]}" nats-server -a 127.0.0.1 -p "$nport" -js -sd "$WORK/nats" 2>"$WORK/nats.log" &
    EXTRA_PIDS+=($!)
    listening "$nport" || { echo "bench: nats-server did not listen" >&2; cat "$WORK/nats.log" >&2; return 1; }
    "${PIN_B[@]}" "$HUB" --addr="127.0.0.1:$port2" --stun= --nats "nats://127.0.0.1:$nport" \
      --node-id bench-b "${flag[@]}" 2>"$WORK/server2.log" &
    EXTRA_PIDS+=($!)
    listening "$port2" || { echo "bench: second hub did not listen" >&2; cat "$WORK/server2.log" >&2; return 1; }
    URL2="ws://127.0.0.1:$port2/ws"
    "${PIN_A[@]}" "$HUB" --addr="127.0.0.1:$PORT" --stun= --nats "nats://127.0.0.1:$nport" \
      --node-id bench-a "${flag[@]}" 2>"$WORK/server.log" &
    SERVER_PID=$!
    listening "$PORT" && return 0
    echo "bench: $name did not listen on $PORT" >&2
    cat "$WORK/server.log" >&2
    return 1
  fi
  local pin=("${PIN_SERVER[@]}")
  [[ $CLUSTER_RUN == 1 ]] && pin=("${PIN_A[@]}")
  case $name in
    hub) "${pin[@]}" "$HUB" --addr="127.0.0.1:$PORT" --stun= "${flag[@]}" "${HUB_EXTRA[@]}" 2>"$WORK/server.log" & ;;
    bare) "${PIN_SERVER[@]}" "$BARE" --addr "127.0.0.1:$PORT" "${flag[@]}" 2>"$WORK/server.log" & ;;
    node) "${PIN_SERVER[@]}" node bench/baseline/node_relay.js --addr "127.0.0.1:$PORT" "${flag[@]}" \
      2>"$WORK/server.log" & ;;
  esac
  SERVER_PID=$!
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: $name did not listen on $PORT" >&2
  cat "$WORK/server.log" >&2
  return 1
}

stop_server() {
  local p
  for p in "$SERVER_PID" "${EXTRA_PIDS[@]}"; do
    [[ -n $p ]] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  SERVER_PID=""
  EXTRA_PIDS=()
  rm -rf "$WORK/nats"
}

# run VARIANT ROUND SERVER auth|noauth hub_load-arguments...: one measurement,
# appended to the results with the server's dropped-message count.
run() {
  local variant=$1 round=$2 server=$3 auth=$4
  shift 4
  wait_quiet
  start_server "$server" "$auth" || { stop_server; return 0; }
  local line second=()
  [[ -n $URL2 ]] && second=(--url2 "$URL2")
  line=$("${PIN_LOAD[@]}" "$LOAD" "$@" --url "ws://127.0.0.1:$PORT/ws" "${second[@]}" --pid "$SERVER_PID" \
    2>>"$WORK/load.log" | tail -1) || true
  stop_server
  [[ $line == \{* ]] || line='{"scenario":"none","ok":false'
  local drops
  drops=$(cat "$WORK/server.log" "$WORK/server2.log" 2>/dev/null | grep -c "send buffer full" || true)
  rm -f "$WORK/server2.log"
  line="${line%\}},\"variant\":\"$variant\",\"round\":$round,\"server\":\"$server\",\"drops\":${drops:-0},\"busy\":$BUSY}"
  echo "$line" | tee -a "$RESULTS"
}

scenario_relay() {
  local r s size
  for size in 100 1024; do
    for r in $(seq "$ROUNDS"); do
      for s in $SERVERS; do run "relay_$size" "$r" "$s" noauth relay --size "$size" --pairs 50 --window 8; done
    done
  done
}

scenario_rate() {
  local r s
  for r in $(seq "$ROUNDS"); do
    for s in $SERVERS; do run rate_10000 "$r" "$s" noauth rate --rate 10000 --pairs 50 --size 100; done
  done
}

# The storm is bound by Ed25519 verification, so each round records the
# verifiers' own rates on the server's CPU beside it: machines differ.
scenario_storm() {
  local r s n line
  for r in $(seq "$ROUNDS"); do
    wait_quiet
    line=$("${PIN_SERVER[@]}" "$VERIFY_RATE" | tail -1) || true
    [[ $line == \{* ]] || line='{"scenario":"verifiers","ok":false'
    echo "${line%\}},\"variant\":\"verifiers\",\"round\":$r,\"server\":\"hub\",\"busy\":$BUSY}" | tee -a "$RESULTS"
    for n in 500 2000; do
      for s in $SERVERS; do run "storm_$n" "$r" "$s" auth storm --clients "$n" --wallet-size 10; done
    done
  done
}

# The same load on one hub and split over two hubs of one NATS cluster.
scenario_cluster() {
  local r s
  CLUSTER_RUN=1
  for r in $(seq "$ROUNDS"); do
    for s in hub hub2; do
      run cluster_relay_100 "$r" "$s" noauth relay --size 100 --pairs 50 --window 8
      run cluster_relay_1024 "$r" "$s" noauth relay --size 1024 --pairs 50 --window 8
      run cluster_rate_10000 "$r" "$s" noauth rate --rate 10000 --pairs 50 --size 100
      run cluster_storm_1000 "$r" "$s" auth storm --clients 1000 --wallet-size 10
    done
  done
  CLUSTER_RUN=0
}

# A server that fails a level is not asked for it, or a larger one, again.
scenario_idle() {
  local level n r s
  declare -A failed_at=()
  # The clients come from eight addresses, more per address than the hub's
  # per-address WebSocket limit lets in.
  local -a extra_before=("${HUB_EXTRA[@]}")
  HUB_EXTRA+=(--ws-per-ip=0)
  for level in $IDLE_LEVELS; do
    n=$level
    ((n <= FD_LIMIT - 100)) || n=$((FD_LIMIT - 100))
    # The hub keeps a quarter of its descriptors (at most 1,024) out of its
    # connection cap; every server is measured at a count the hub can take.
    local reserve=$((FD_LIMIT / 4)) cap
    ((reserve <= 1024)) || reserve=1024
    cap=$((FD_LIMIT - reserve - 100))
    ((n <= cap)) || n=$cap
    for r in $(seq "$ROUNDS"); do
      for s in $SERVERS; do
        if [[ -n ${failed_at[$s]:-} ]]; then continue; fi
        run "idle_$level" "$r" "$s" noauth idle --clients "$n" --sources 8 --timeout-ms 20000
        if ! tail -1 "$RESULTS" | grep -q '"ok":true'; then failed_at[$s]=$level; fi
      done
    done
  done
  HUB_EXTRA=("${extra_before[@]}")
}

for s in "${SCENARIOS[@]}"; do
  echo "bench: $s"
  "scenario_$s"
done
ELAPSED=$(($(date +%s) - START))

python3 scripts/bench_report.py "$RESULTS" "$OUT" --elapsed "$ELAPSED" --rounds "$ROUNDS" \
  --fd-limit "$FD_LIMIT" --pinned "$( ((${#PIN_SERVER[@]})) && echo "server on CPU $SERVER_CPU, generator on CPU $LOAD_CPU; cluster: hub A on CPU $HUB_A_CPU, hub B on CPU $HUB_B_CPU, nats-server on CPU $NATS_CPU (one hub on CPU $HUB_A_CPU)" || echo "not pinned (one CPU)")"
cp "$RESULTS" "${OUT%.md}.jsonl"
echo "bench: wrote $OUT in ${ELAPSED}s of measuring"

# A full run ends with the long soak: the checks of e2e/soak (run briefly by
# make test) over SOAK_SECONDS of churn with SOAK_WALLETS wallets.
if (($# == 0)); then
  echo "bench: soak for ${SOAK_SECONDS:-600}s"
  (cd e2e/soak && SOAK_SECONDS=${SOAK_SECONDS:-600} SOAK_WALLETS=${SOAK_WALLETS:-40} \
    HUB_BINARY="$PWD/../../$BUILD_DIR/hub" with_lock -x node --test soak.test.mjs)
fi
