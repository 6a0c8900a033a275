#!/usr/bin/env bash
# cutconv to-png beside its baselines, in interleaved rounds, as medians and
# ratios:
#   - the typical 4096 x 4096 picture with the PNG writer as chosen, at 1, 4
#     and 8 threads, against the same cutconv forced to one zlib stream at
#     level 6 (--one-stream, as libpng writes), and the output sizes;
#   - 1,000 files of the sample's size, a batch made durable 64 conversions
#     at a time, against each output made durable on its own (--sync-each),
#     at -j 1 and at one job per CPU;
#   - the peak resident size of the 16384 x 16384 conversion on 8 threads.
#   bench/to_png.sh [BUILD_DIR] [ROUNDS] [BASELINE_CUTCONV]
# BASELINE_CUTCONV, another cutconv (say, an earlier version's), is timed
# on the batches too.
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
baseline=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cutconv=$(cd "$build" && pwd)/hosts/cutconv/cutconv
make_large=$(cd "$build" && pwd)/bench/make_large
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(nproc)

milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$make_large" cut 4096 4096 "$work/typical.cut"
declare -A times size_of
ways=("--one-stream" "--threads 1" "--threads 4" "--threads 8")
for _ in $(seq "$rounds"); do
  for way in "${ways[@]}"; do
    # shellcheck disable=SC2086
    times[$way]+="$(milliseconds "$cutconv" to-png -q -f $way "$work/typical.cut" "$work/out.png") "
    size_of[$way]=$(stat -c %s "$work/out.png")
  done
done
one=$(tr ' ' '\n' <<<"${times[--one-stream]}" | grep . | median)
echo "typical 4096 x 4096, to-png, median of $rounds (one zlib stream at level 6: $one ms, ${size_of[--one-stream]} bytes)"
for way in "${ways[@]:1}"; do
  t=$(tr ' ' '\n' <<<"${times[$way]}" | grep . | median)
  awk -v way="$way" -v t="$t" -v one="$one" -v size="${size_of[$way]}" -v base="${size_of[--one-stream]}" \
    'BEGIN { printf "  %-12s %5d ms  speed-up %.2f  size / one stream %.4f\n", way, t, one / t, size / base }'
done

mkdir -p "$work/in"
for i in $(seq -w 1 1000); do
  cp "$root/examples/sample.cut" "$work/in/picture$i.cut"
  cp "$root/examples/sample.PAL" "$work/in/picture$i.PAL"
done
batch() { rm -rf "$work/out" && mkdir "$work/out" && milliseconds "$@" -q to-png -d "$work/out" "$work"/in/*.cut; }
for jobs in 1 "$cpus"; do
  declare -a grouped=() each=() base=()
  for _ in $(seq "$rounds"); do
    grouped+=("$(batch "$cutconv" -j "$jobs")")
    each+=("$(batch "$cutconv" -j "$jobs" --sync-each)")
    [ -z "$baseline" ] || base+=("$(batch "$baseline" -j "$jobs")")
  done
  g=$(printf '%s\n' "${grouped[@]}" | median)
  e=$(printf '%s\n' "${each[@]}" | median)
  line=$(awk -v g="$g" -v e="$e" -v j="$jobs" 'BEGIN {
    printf "1,000 sample-size files, -j %d: %.0f files/s; --sync-each %.0f files/s; ratio %.2f", j, 1e6 / g, 1e6 / e, e / g }')
  if [ -n "$baseline" ]; then
    b=$(printf '%s\n' "${base[@]}" | median)
    line+=$(awk -v g="$g" -v b="$b" 'BEGIN { printf "; baseline %.0f files/s, ratio %.2f", 1e6 / b, b / g }')
  fi
  echo "$line"
done

"$make_large" cut 16384 16384 "$work/huge.cut"
peak=$( { /usr/bin/time -v "$cutconv" to-png -q -f --threads 8 "$work/huge.cut" "$work/huge.png" ; } 2>&1 |
  sed -n 's/.*Maximum resident set size (kbytes): //p')
awk -v kb="$peak" 'BEGIN { printf "16384 x 16384 to-png on 8 threads: peak resident %.1f MiB\n", kb / 1024 }'
