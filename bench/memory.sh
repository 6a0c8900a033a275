#!/usr/bin/env bash
# Peak memory of cutconv on a 16384 x 16384 picture, measured with GNU time.
#   bench/memory.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_large" cut 16384 16384 "$work/large.cut"
"$build/bench/make_large" png 16384 16384 "$work/large.png"
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
to=$(peak "$build/hosts/cutconv/cutconv" to-png -q "$work/large.cut" "$work/out.png")
from=$(peak "$build/hosts/cutconv/cutconv" from-png -q "$work/large.png" "$work/out.cut")
awk -v k="$to" 'BEGIN { printf "cutconv to-png   16384 x 16384: peak %d KiB (%.1f MiB)\n", k, k / 1024 }'
awk -v k="$from" 'BEGIN { printf "cutconv from-png 16384 x 16384: peak %d KiB (%.1f MiB)\n", k, k / 1024 }'
limit=$((64 * 1024))
[ "$to" -lt "$limit" ] && [ "$from" -lt "$limit" ]
