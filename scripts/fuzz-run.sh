#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build from its committed corpus and
# fails when any target finds a crash, a leak or a time-out.
#
#   scripts/fuzz-run.sh BUILD_DIR SECONDS [TARGET...]
#
# By default new inputs go to a scratch folder, never into the committed
# corpus, and two targets run at a time (one per core). For a campaign:
#   FUZZ_RUNS=N     stop a target after N executions if that comes first
#   FUZZ_JOBS=N     targets run side by side (default 2)
#   FUZZ_CAMPAIGN=1 new inputs stay in BUILD_DIR/fuzz-campaign/<name>, so
#                   repeated runs build on each other, and afterwards the
#                   inputs that add coverage are merged (-merge=1) into
#                   fuzz/corpus/<name>; a table row per target goes to
#                   BUILD_DIR/fuzz-campaign/results.md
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
export FUZZ_RUNS=${FUZZ_RUNS:-} FUZZ_CAMPAIGN=${FUZZ_CAMPAIGN:-}

run_one() {
  local target=$1 seconds=$2 build=$3 out=$4
  local name=${target%_fuzz}
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  [[ -f fuzz/dict/$name.dict ]] && args+=(-dict="fuzz/dict/$name.dict")
  [[ -n $FUZZ_RUNS ]] && args+=(-runs="$FUZZ_RUNS")
  local work=$out/$name/new
  [[ -n $FUZZ_CAMPAIGN ]] && work=$build/fuzz-campaign/$name
  mkdir -p "$work" "$out/$name/artifacts"
  if "$build/fuzz/$target" "${args[@]}" -artifact_prefix="$out/$name/artifacts/" \
      "$work" "fuzz/corpus/$name" >"$out/$name/log" 2>&1; then
    local runs execs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name/log")
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$name/log")
    cov=$(grep -o 'cov: [0-9]*' "$out/$name/log" | tail -1 | cut -d' ' -f2)
    printf '%-28s ok   %10s runs %8s/s  %6s edges\n' "$target" "$runs" "$execs" "$cov"
    if [[ -n $FUZZ_CAMPAIGN ]]; then
      local before after
      before=$(find "fuzz/corpus/$name" -type f | wc -l)
      "$build/fuzz/$target" -merge=1 "fuzz/corpus/$name" "$work" >"$out/$name/merge.log" 2>&1
      after=$(find "fuzz/corpus/$name" -type f | wc -l)
      printf '| %s | %s | %s | %s | %s (+%s) | %s |\n' "$name" "$runs" "$execs" "$cov" \
        "$after" "$((after - before))" "$(date -u +%FT%TZ)" >>"$build/fuzz-campaign/results.md"
    fi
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
  xargs -P "${FUZZ_JOBS:-2}" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$out"
