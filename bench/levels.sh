#!/usr/bin/env bash
# Size and time of cutconv to-png at each level, 1 to 9, on three 4096 x
# 4096 pictures (noise, typical, flat), on 8 threads, medians of ROUNDS.
#   bench/levels.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_large" cut 4096 4096 "$work/typical.cut"
CUTFILTER_LIBRARY_DIR=$build/lib PYTHONPATH=$(dirname "$0")/../hosts/python /usr/bin/python3 - "$work" <<'PY'
import os, sys, cutfilter
work = sys.argv[1]
palette = [(i, 255 - i, i // 2) for i in range(256)]
cutfilter.write(os.path.join(work, "noise.cut"), 4096, 4096, os.urandom(4096 * 4096), palette)
flat = b"".join(bytes([(y // 64) % 256]) * 4096 for y in range(4096))
cutfilter.write(os.path.join(work, "flat.cut"), 4096, 4096, flat, palette)
PY
printf "%-8s %5s %10s %8s\n" picture level bytes ms
for picture in noise typical flat; do
  for level in 1 2 3 4 5 6 7 8 9; do
    times=()
    for _ in $(seq "$rounds"); do
      start=$(date +%s%N)
      "$build/hosts/cutconv/cutconv" to-png -q -f "-$level" --threads 8 "$work/$picture.cut" "$work/out.png"
      times+=($((($(date +%s%N) - start) / 1000000)))
    done
    ms=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
    printf "%-8s %5d %10d %8d\n" "$picture" "$level" "$(stat -c %s "$work/out.png")" "$ms"
  done
done
