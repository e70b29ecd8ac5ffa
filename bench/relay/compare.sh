#!/bin/sh
# Messages per second at zero loss, our relay beside coturn, with the same
# turnutils_uclient command against both, on loopback, over UDP and TCP.
#
#   bench/relay/compare.sh [path/to/relay_server_main]
#
# LEVELS (client counts to try, default "10 20 40 80 160"), N (messages per
# client, default 1000) and SIZE (bytes per message, default 100) tune the
# sweep. Each level runs `turnutils_uclient -z 0 -m <level> -n N -l SIZE [-t]
# -W <secret> -e 127.0.0.1 -r <peer port>`: every client allocates and sends
# as fast as it can through the relay to coturn's echo peer (turnutils_peer),
# and counts what comes back. A level's rate is messages received over the
# wall time of the run; the figure reported is the best rate of a level that
# lost nothing. Needs coturn (turnserver, turnutils_uclient, turnutils_peer).
# (Client pairs, -y, were tried first: coturn itself loses most TCP packets
# in that mode with -z 0, so it makes no comparison.)
set -eu

RELAY=${1:-$(dirname "$0")/../../build/relay_server_main}
LEVELS=${LEVELS:-"10 20 40 80 160"}
SERVERS=${SERVERS:-"ours coturn"}
N=${N:-1000}
SIZE=${SIZE:-100}
SECRET=bench-secret
WORK=$(mktemp -d)
PIDS=""

cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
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

start_ours() {
  port=$1
  # Every uclient session shares one minted username; lift the per-user
  # quota (100 in the hub) so the sweep measures relaying, not the quota.
  "$RELAY" --port "$port" --secret "$SECRET" --user-quota 100000 >"$WORK/ours.log" 2>&1 &
  SERVER_PID=$!
  PIDS="$PIDS $!"
  sleep 0.5
}

start_coturn() {
  port=$1
  lo=$((port % 20000 + 40000))
  turnserver -n --use-auth-secret --static-auth-secret="$SECRET" --realm=quillbrook \
    --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --no-cli --allow-loopback-peers \
    --listening-port="$port" --min-port="$lo" --max-port=$((lo + 4000)) --no-tls --no-dtls \
    --log-file="$WORK/coturn.log" --pidfile="$WORK/coturn.pid" >"$WORK/coturn.out" 2>&1 &
  SERVER_PID=$!
  PIDS="$PIDS $!"
  sleep 1
}

# run <port> <tcp flag or empty> <clients>: prints "<rate> <lost>"
run() {
  start=$(date +%s.%N)
  out=$(timeout 300 turnutils_uclient -z 0 -m "$3" -n "$N" -l "$SIZE" $2 -W "$SECRET" \
    -e 127.0.0.1 -r "$PEER_PORT" -p "$1" 127.0.0.1 2>&1 || true)
  end=$(date +%s.%N)
  recv=$(printf '%s\n' "$out" | sed -n 's/.*start_mclient: tot_send_msgs=[0-9]*, tot_recv_msgs=\([0-9]*\)$/\1/p' | tail -1)
  lost=$(printf '%s\n' "$out" | sed -n 's/.*Total lost packets \([0-9]*\).*/\1/p' | tail -1)
  [ -n "$recv" ] || { echo "0 failed"; return; }
  echo "$recv $start $end $lost" | awk '{ printf "%.0f %s\n", $1 / ($3 - $2), $4 }'
}

PEER_PORT=$(free_port)
turnutils_peer -L 127.0.0.1 -p "$PEER_PORT" >"$WORK/peer.log" 2>&1 &
PIDS="$PIDS $!"

printf '%-8s %-5s %-7s %12s %8s\n' server proto clients "msgs/s" lost
for server in $SERVERS; do
  port=$(free_port)
  "start_$server" "$port"
  for proto in udp tcp; do
    flag=""; [ "$proto" = tcp ] && flag="-t"
    best=0
    for m in $LEVELS; do
      set -- $(run "$port" "$flag" "$m")
      printf '%-8s %-5s %-7s %12s %8s\n' "$server" "$proto" "$m" "$1" "$2"
      if [ "$2" = 0 ] && [ "$1" -gt "$best" ]; then best=$1; fi
    done
    echo "$best" >"$WORK/best_${server}_$proto"
  done
  kill "$SERVER_PID" 2>/dev/null || true
  sleep 1
done

echo
[ "$SERVERS" = "ours coturn" ] || exit 0
for proto in udp tcp; do
  o=$(cat "$WORK/best_ours_$proto"); c=$(cat "$WORK/best_coturn_$proto")
  echo "$proto: ours $o msgs/s, coturn $c msgs/s at zero loss, ratio $(awk -v o="$o" -v c="$c" 'BEGIN { if (c > 0) printf "%.2f", o / c; else print "n/a" }')"
done
