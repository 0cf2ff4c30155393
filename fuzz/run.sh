#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a fixed time.
#   fuzz/run.sh [SECONDS_PER_TARGET]   (default 20)
# New inputs go to a scratch corpus under build/fuzz/work; the seeds under
# fuzz/corpus are only read. A crash leaves its input in build/fuzz/work and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=build/fuzz/work
mkdir -p "$work"
status=0
for binary in build/fuzz/fuzz/*_fuzzer; do
  target=$(basename "$binary" _fuzzer)
  mkdir -p "$work/$target"
  log="$work/$target.log"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    echo "fuzz $target: FAILED, see $log"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
