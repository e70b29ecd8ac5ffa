#!/bin/sh
# Our relay beside coturn under the same coturn client command, on loopback,
# over UDP and TCP, printed as one table in one run.
#
#   bench/relay/compare.sh [path/to/turn_server_main [path/to/an/older/turn_server_main]]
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
# PROTOS ("udp tcp") and THREADS (our relay's I/O threads, 2 as in the hub)
# tune it. Needs coturn (turnserver, turnutils_uclient). Both servers get a
# per-user quota far above SESSIONS: the client's probe allocations all share
# one username.
set -eu

RELAY=${1:-$(dirname "$0")/../../build/turn_server_main}
BEFORE=${2:-}
SESSIONS=${SESSIONS:-48}
N=${N:-12000}
SIZE=${SIZE:-160}
GAP=${GAP:-1}
SERVERS=${SERVERS:-"${BEFORE:+before }ours coturn"}
PROTOS=${PROTOS:-"udp tcp"}
THREADS=${THREADS:-2}
SECRET=bench-secret
WORK=$(mktemp -d)
SERVER_PID=""

cleanup() {
  [ -z "$SERVER_PID" ] || kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket
for _ in range(50):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass'
}

# utime + stime of a process, in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

start_ours() {
  "$RELAY" --port "$1" --secret "$SECRET" --threads "$THREADS" --user-quota 100000 --total-quota 100000 \
    >"$WORK/ours.log" 2>&1 &
  SERVER_PID=$!
  sleep 0.5
}

start_before() {
  "$BEFORE" --port "$1" --secret "$SECRET" --threads "$THREADS" --user-quota 100000 --total-quota 100000 \
    >"$WORK/before.log" 2>&1 &
  SERVER_PID=$!
  sleep 0.5
}

start_coturn() {
  lo=$(($1 % 20000 + 40000))
  turnserver -n --use-auth-secret --static-auth-secret="$SECRET" --realm=quillbrook \
    --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --no-cli --allow-loopback-peers \
    --listening-port="$1" --min-port="$lo" --max-port=$((lo + 4000)) --no-tls --no-dtls \
    --user-quota=100000 --total-quota=100000 \
    --log-file="$WORK/coturn.log" --pidfile="$WORK/coturn.pid" >"$WORK/coturn.out" 2>&1 &
  SERVER_PID=$!
  sleep 1
}

CMD="turnutils_uclient -y -c -m $SESSIONS -n $N -l $SIZE -z $GAP"
echo "command: $CMD [-t] -W <secret> -p <port> 127.0.0.1   (offered $((SESSIONS * 1000 / GAP)) msg/s)"
printf '%-7s %-5s %10s %12s %10s %10s %9s %11s\n' server proto delivered "msg/s" "loss %" "rtt ms" "cpu s" "cpu us/msg"
for proto in $PROTOS; do
  flag=""
  [ "$proto" = tcp ] && flag="-t"
  for server in $SERVERS; do
    port=$(free_port)
    "start_$server" "$port"
    before=$(cpu_ticks "$SERVER_PID")
    out=$(timeout 900 $CMD $flag -W "$SECRET" -p "$port" 127.0.0.1 2>&1 || true)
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
