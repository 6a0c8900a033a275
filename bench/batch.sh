#!/usr/bin/env bash
# Converts a folder of 1,000 CUT files the size of the sample (640 x 480,
# each with its PAL file) to PNG with cutconv, one file at a time and one
# per CPU, and reports files per second and the speed-up.
#   bench/batch.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cutconv=$(cd "$build" && pwd)/hosts/cutconv/cutconv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/one" "$work/all"
for i in $(seq -w 1 1000); do
  cp "$root/examples/sample.cut" "$work/in/picture$i.cut"
  cp "$root/examples/sample.PAL" "$work/in/picture$i.PAL"
done
cpus=$(nproc)
seconds() { local start end; start=$(date +%s.%N); "$@"; end=$(date +%s.%N); awk "BEGIN { print $end - $start }"; }
one=$(seconds "$cutconv" -q to-png -j 1 -d "$work/one" "$work"/in/*.cut)
all=$(seconds "$cutconv" -q to-png -j "$cpus" -d "$work/all" "$work"/in/*.cut)
[ "$(ls "$work/one" | wc -l)" = 1000 ] && [ "$(ls "$work/all" | wc -l)" = 1000 ] || { echo "batch: outputs missing" >&2; exit 1; }
awk -v one="$one" -v all="$all" -v cpus="$cpus" 'BEGIN {
  printf "to-png of 1000 files: -j 1 %.0f files/s, -j %d %.0f files/s, speed-up %.2f\n",
         1000 / one, cpus, 1000 / all, one / all }'
