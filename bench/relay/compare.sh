#!/bin/sh
# Our relay beside coturn under the same coturn client command, on loopback,
# over UDP, TCP and TLS, printed as one table in one run.
#
#   bench/relay/compare.sh [path/to/turn_server_main [path/to/an/older/turn_server_main]]
#
# The TLS rows run the hub itself (HUB, build/hub by default), TURN over TLS
# on its HTTPS port beside HTTP, against coturn's own TLS listener, both with
# the same self-signed P-256 certificate; uclient adds -S there.
#
# With the second path, its rows (server "before") come first, for a
# before-and-after in the same run.
#
# Each row runs
#   turnutils_uclient -y -c -m SESSIONS -n N -l SIZE -z GAP [-t] -W <secret> -p <port> 127.0.0.1
# against a freshly started server: SESSIONS client pairs talk to each other
# through the relay (every message crosses it twice), each sending N
# messages of SIZE bytes GAP ms apart, so SESSIONS*1000/GAP msg/s are
# offered. Columns: messages delivered per second (received over the
# client's own transmit time), loss and average round trip as the client
# reports them, and the server's CPU time (user+system, from /proc) in all
# and per delivered message.
#
# SESSIONS (48), N (12000), SIZE (160), GAP (1), SERVERS ("ours coturn"),
# PROTOS ("udp tcp tls") and THREADS (our relay's I/O threads, 2 as in the
# hub; the hub of the TLS rows sizes its own threads by the CPUs it may use)
# tune it. SERVER_CPUS and CLIENT_CPUS (taskset lists, e.g. 4 and 5) pin the
# server and the client apart. Needs coturn (turnserver, turnutils_uclient). Both servers get a
# per-user quota far above SESSIONS: the client's probe allocations all share
# one username.
set -eu

RELAY=${1:-$(dirname "$0")/../../build/turn_server_main}
HUB=${HUB:-$(dirname "$0")/../../build/hub}
BEFORE=${2:-}
SESSIONS=${SESSIONS:-48}
N=${N:-12000}
SIZE=${SIZE:-160}
GAP=${GAP:-1}
SERVERS=${SERVERS:-"${BEFORE:+before }ours coturn"}
PROTOS=${PROTOS:-"udp tcp tls"}
THREADS=${THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
SECRET=bench-secret
WORK=$(mktemp -d)
SERVER_PID=""

cleanup() {
  [ -z "$SERVER_PID" ] || kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Runs in the subshell of its caller (`&` or `$(...)`) and becomes the
# command, so $! names the server itself.
on_cpus() {
  if [ -n "$1" ]; then
    cpus=$1
    shift
    exec taskset -c "$cpus" "$@"
  fi
  shift
  exec "$@"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1

free_port() {
  python3 -c 'import socket
for _ in range(50):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass'
}

# A free port other than $1: the system may offer the same one twice.
other_port() {
  p=$(free_port)
  while [ "$p" = "$1" ]; do p=$(free_port); done
  echo "$p"
}

# utime + stime of a process, in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

start_ours() {
  if [ "$proto" = tls ]; then
    on_cpus "$SERVER_CPUS" "$HUB" --addr "127.0.0.1:$1" --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" \
      --turn --turn-public-ip 127.0.0.1 --turn-port "$(other_port "$1")" --turn-secret "$SECRET" \
      --turn-tls-host 127.0.0.1 --turn-user-quota 100000 --turn-total-quota 100000 --turn-tcp-per-ip 100000 \
      --stun= >"$WORK/ours.log" 2>&1 &
    SERVER_PID=$!
    sleep 1
    return
  fi
  on_cpus "$SERVER_CPUS" "$RELAY" --port "$1" --secret "$SECRET" --threads "$THREADS" --user-quota 100000 \
    --total-quota 100000 >"$WORK/ours.log" 2>&1 &
  SERVER_PID=$!
  sleep 0.5
}

start_before() {
  on_cpus "$SERVER_CPUS" "$BEFORE" --port "$1" --secret "$SECRET" --threads "$THREADS" --user-quota 100000 --total-quota 100000 \
    >"$WORK/before.log" 2>&1 &
  SERVER_PID=$!
  sleep 0.5
}

start_coturn() {
  lo=$(($1 % 20000 + 40000))
  if [ "$proto" = tls ]; then
    ports="--listening-port=$(other_port "$1") --tls-listening-port=$1 --cert=$WORK/cert.pem --pkey=$WORK/key.pem"
  else
    ports="--listening-port=$1 --no-tls"
  fi
  # shellcheck disable=SC2086 # $ports is several options
  on_cpus "$SERVER_CPUS" turnserver -n --use-auth-secret --static-auth-secret="$SECRET" --realm=quillbrook \
    --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --no-cli --allow-loopback-peers \
    $ports --min-port="$lo" --max-port=$((lo + 4000)) --no-dtls \
    --user-quota=100000 --total-quota=100000 \
    --log-file="$WORK/coturn.log" --pidfile="$WORK/coturn.pid" >"$WORK/coturn.out" 2>&1 &
  SERVER_PID=$!
  sleep 1
}

CMD="turnutils_uclient -y -c -m $SESSIONS -n $N -l $SIZE -z $GAP"
echo "command: $CMD [-t | -S -t] -W <secret> -p <port> 127.0.0.1   (offered $((SESSIONS * 1000 / GAP)) msg/s)"
printf '%-7s %-5s %10s %12s %10s %10s %9s %11s\n' server proto delivered "msg/s" "loss %" "rtt ms" "cpu s" "cpu us/msg"
for proto in $PROTOS; do
  flag=""
  [ "$proto" = tcp ] && flag="-t"
  [ "$proto" = tls ] && flag="-S -t"
  for server in $SERVERS; do
    # An older relay alone has no HTTPS port to carry TURN over TLS.
    [ "$proto" = tls ] && [ "$server" = before ] && continue
    port=$(free_port)
    "start_$server" "$port"
    before=$(cpu_ticks "$SERVER_PID")
    out=$(on_cpus "$CLIENT_CPUS" timeout 900 $CMD $flag -W "$SECRET" -p "$port" 127.0.0.1 2>&1 || true)
    after=$(cpu_ticks "$SERVER_PID")
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
    printf '%s\n' "$out" >"$WORK/$server-$proto.out"
    recv=$(printf '%s\n' "$out" | sed -n 's/.*start_mclient: tot_send_msgs=[0-9]*, tot_recv_msgs=\([0-9]*\)$/\1/p' | tail -1)
    secs=$(printf '%s\n' "$out" | sed -n 's/.*Total transmit time is \([0-9]*\).*/\1/p' | tail -1)
    loss=$(printf '%s\n' "$out" | sed -n 's/.*Total lost packets [0-9]* (\([0-9.]*\)%).*/\1/p' | tail -1)
    rtt=$(printf '%s\n' "$out" | sed -n 's/.*Average round trip delay \([0-9.]*\) ms.*/\1/p' | tail -1)
    echo "${recv:-0} ${secs:-0} ${loss:-n/a} ${rtt:-n/a} $before $after $(getconf CLK_TCK) $server $proto" | awk '{
      rate = $2 > 0 ? $1 / $2 : 0; cpu = ($6 - $5) / $7
      printf "%-7s %-5s %10d %12.0f %10s %10s %9.2f %11.2f\n", $8, $9, $1, rate, $3, $4, cpu, ($1 > 0 ? cpu * 1e6 / $1 : 0) }'
    sleep 1
  done
done
