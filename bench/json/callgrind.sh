#!/usr/bin/env bash
# Instructions per decoding, as callgrind counts them: the fixed-iteration
# benchmarks of bench_json, and signaling's decodeInbound per call inside
# bench_signaling's decode and relay benchmarks (whose iteration counts vary,
# so the count is taken per call).
#
#   bench/json/callgrind.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for name in DecodeAIRequest DecodeAnyoneRelay DecodePresence DecodeHeartbeat DecodePeer; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$name" --toggle-collect="*BM_${name}*" \
    "$build/bench/bench_json" --benchmark_filter="^BM_${name}/" >/dev/null 2>&1
  total=$(callgrind_annotate "$out/$name" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  iterations=$("$build/bench/bench_json" --benchmark_list_tests | sed -n "s|^BM_${name}/iterations:||p")
  printf '%-20s %8d\n' "$name" "$((total / iterations))"
done
valgrind --tool=callgrind --callgrind-out-file="$out/signaling" "$build/bench/bench_signaling" \
  --benchmark_filter='^BM_(DecodeSignal|RelaySignal)$' >/dev/null 2>&1
# Inclusive cost and count of every call to decodeInbound, from the raw file
# (names are given once, then referred to by number).
python3 - "$out/signaling" <<'PY'
import re, sys
names, calls, cost, target = {}, 0, 0, None
lines = open(sys.argv[1]).read().split("\n")
for i, line in enumerate(lines):
    m = re.match(r"(c?)fn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3)
        if m.group(1):
            target = names.get(m.group(2), "")
    elif line.startswith("calls=") and target and "signaling::decodeInbound" in target:
        calls += int(line.split("=")[1].split()[0])
        cost += int(lines[i + 1].split()[1])
print("%-20s %8d" % ("decodeInbound", cost // max(calls, 1)))
PY
