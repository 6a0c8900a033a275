#!/usr/bin/env bash
# Runs every fuzzer at once for SECONDS each, from its committed corpus, and
# fails if any of them finds a crash, a leak or a sanitizer report.
#   fuzz/run.sh SECONDS [BUILD_DIR]
# BUILD_DIR is configured with -DCUTFILTER_FUZZ=ON and clang (see CONTRIBUTING.md).
set -uo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [BUILD_DIR]}
build=${2:-build-fuzz}
root=$(cd "$(dirname "$0")" && pwd)
build_abs=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=()
for program in "$build_abs"/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] && targets+=("${program##*/fuzz_}")
done
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  # New inputs go to a scratch folder; the committed corpus is only read.
  (cd "$work" && "$build_abs/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
     -rss_limit_mb=2048 "$work/$target" "$root/corpus/$target" >"$work/$target.log" 2>&1) &
done
wait

status=0
for target in "${targets[@]}"; do
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$target.log")
  if grep -qE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error|SUMMARY: ' "$work/$target.log" \
     || [ -z "$runs" ]; then
    echo "fuzz_$target: FAILED"
    tail -n 40 "$work/$target.log"
    # What it found is kept in the build folder, for fuzz/regressions/.
    mkdir -p "$build_abs/fuzz-findings"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$build_abs/fuzz-findings/" 2>/dev/null
    status=1
  else
    echo "fuzz_$target: $runs runs in ${seconds}s, nothing found"
  fi
done
exit $status
