#!/usr/bin/env bash
# Conversion beside its floors and a baseline, in interleaved rounds, as
# medians and ratios (on the disk of WORK, default a tmpfs under /dev/shm):
#   - to-png of the typical 4096 x 4096 picture, the whole process, on 8 and
#     on all threads, against libdeflate level 6 alone on the rows in 8
#     pieces on 8 threads (bench/deflate_floor), and its size against one
#     zlib stream at level 6 (--one-stream);
#   - from-png of that PNG, against BASELINE_CUTCONV, and its peak memory;
#   - 1,000 sample-size files to PNG at -j all CPUs, against the baseline;
#   - the peak resident size of the 16384 x 16384 to-png on 8 threads.
#   bench/floor.sh BUILD_DIR BASELINE_CUTCONV [ROUNDS] [WORK]
set -euo pipefail
build=$(cd "${1:?usage: bench/floor.sh BUILD_DIR BASELINE_CUTCONV [ROUNDS] [WORK]}" && pwd)
baseline=${2:?a baseline cutconv}
rounds=${3:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${4:-/dev/shm}/floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
cutconv=$build/hosts/cutconv/cutconv
cpus=$(nproc)
# Microseconds a command takes, read from bash's own clock (no process).
us() { local s e; s=${EPOCHREALTIME/./}; "$@" >/dev/null 2>&1; e=${EPOCHREALTIME/./}; echo $((e - s)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
peak() { { /usr/bin/time -v "$@" >/dev/null; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p'; }

"$build/bench/make_large" cut 4096 4096 "$work/typical.cut"
"$cutconv" to-png -q --one-stream "$work/typical.cut" "$work/one.png"
declare -a t8=() tall=() tbase=() floor=() fnew=() fold=()
for _ in $(seq "$rounds"); do
  t8+=("$(us "$cutconv" to-png -q -f --threads 8 "$work/typical.cut" "$work/t.png")")
  tall+=("$(us "$cutconv" to-png -q -f --threads "$cpus" "$work/typical.cut" "$work/t.png")")
  tbase+=("$(us "$baseline" to-png -q -f --threads 8 "$work/typical.cut" "$work/base.png")")
  floor+=("$("$build/bench/deflate_floor" "$work/one.png" 8 6 1 | awk '{ print int($1 * 1000) }')")
  fnew+=("$(us "$cutconv" from-png -q -f "$work/one.png" "$work/new.cut")")
  fold+=("$(us "$baseline" from-png -q -f "$work/one.png" "$work/old.cut")")
done
cmp -s "$work/new.cut" "$work/old.cut" && cmp -s "$work/new.PAL" "$work/old.PAL" || { echo "from-png: the CUT or PAL files differ" >&2; exit 1; }
m() { printf '%s\n' "$@" | median; }
a=$(m "${t8[@]}"); b=$(m "${tall[@]}"); f=$(m "${floor[@]}"); n=$(m "${fnew[@]}"); o=$(m "${fold[@]}")
tb=$(m "${tbase[@]}")
size=$(stat -c %s "$work/t.png"); one=$(stat -c %s "$work/one.png"); basesize=$(stat -c %s "$work/base.png")
awk -v a="$a" -v b="$b" -v f="$f" -v c="$cpus" -v s="$size" -v one="$one" 'BEGIN {
  printf "to-png 4096 x 4096: 8 threads %.1f ms, %d threads %.1f ms, floor %.1f ms: 8 threads / floor %.2f, %d / 8 threads %.2f; size / one stream %.3f (%d / %d bytes)\n",
         a / 1000, c, b / 1000, f / 1000, a / f, c, b / a, s / one, s, one }'
awk -v t="$tb" -v f="$f" -v a="$a" -v s="$basesize" -v one="$one" 'BEGIN {
  printf "  baseline to-png on 8 threads: %.1f ms, / floor %.2f, / now %.2f; size / one stream %.3f\n", t / 1000, t / f, t / a, s / one }'
awk -v n="$n" -v o="$o" -v k="$(peak "$cutconv" from-png -q -f "$work/one.png" "$work/new.cut")" 'BEGIN {
  printf "from-png 4096 x 4096: %.1f ms, baseline %.1f ms: speed-up %.2f; peak %.1f MiB\n", n / 1000, o / 1000, o / n, k / 1024 }'

mkdir -p "$work/in"
for i in $(seq -w 1 1000); do
  cp "$root/examples/sample.cut" "$work/in/picture$i.cut"
  cp "$root/examples/sample.PAL" "$work/in/picture$i.PAL"
done
batch() { rm -rf "$work/out" && mkdir "$work/out" && us "$@" -q to-png -j "$cpus" -d "$work/out" "$work"/in/*.cut; }
declare -a bnew=() bold=()
for _ in $(seq "$rounds"); do
  bnew+=("$(batch "$cutconv")")
  bold+=("$(batch "$baseline")")
done
awk -v n="$(m "${bnew[@]}")" -v o="$(m "${bold[@]}")" -v c="$cpus" 'BEGIN {
  printf "1,000 sample-size files, -j %d: %.0f files/s, baseline %.0f files/s: speed-up %.2f\n", c, 1e9 / n, 1e9 / o, o / n }'

rm -rf "$work/in" "$work/out"
"$build/bench/make_large" cut 16384 16384 "$work/huge.cut"
awk -v k="$(peak "$cutconv" to-png -q -f --threads 8 "$work/huge.cut" "$work/huge.png")" 'BEGIN {
  printf "16384 x 16384 to-png on 8 threads: peak %.1f MiB\n", k / 1024 }'
