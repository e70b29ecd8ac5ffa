#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build from its committed corpus, two
# at a time (one per core), and fails when any target finds a crash, a leak
# or a time-out. New inputs go to a scratch folder, never into the committed
# corpus; `scripts/fuzz-merge.sh` is how findings become seeds.
#
#   scripts/fuzz-run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$bin")"); done
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_one() {
  local target=$1 seconds=$2 build=$3 out=$4
  local name=${target%_fuzz}
  local dict=()
  [[ -f fuzz/dict/$name.dict ]] && dict=(-dict="fuzz/dict/$name.dict")
  mkdir -p "$out/$name/new" "$out/$name/artifacts"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/$name/artifacts/" "${dict[@]}" \
      "$out/$name/new" "fuzz/corpus/$name" >"$out/$name/log" 2>&1; then
    local runs execs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name/log")
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$name/log")
    cov=$(grep -o 'cov: [0-9]*' "$out/$name/log" | tail -1 | cut -d' ' -f2)
    printf '%-28s ok   %10s runs %8s/s  %6s edges\n' "$target" "$runs" "$execs" "$cov"
  else
    printf '%-28s FAILED\n' "$target"
    tail -40 "$out/$name/log"
    # Keep what reproduces it where the failed run can be picked up.
    mkdir -p "$build/fuzz-failures"
    cp -r "$out/$name/artifacts/." "$build/fuzz-failures/" 2>/dev/null || true
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" |
  xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$out"
