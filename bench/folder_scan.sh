#!/usr/bin/env bash
# cutconv info of every CUT file of one folder of many, none with a PAL
# file: each load looks for its PAL file ignoring case, in the same big
# folder. Prints the wall time of "cutconv info -j 1" on all of them.
#   bench/folder_scan.sh [BUILD_DIR] [FILES]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
files=${2:-16000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
python3 -c "
import struct, sys
sys.stdout.buffer.write(struct.pack('<HHH', 8, 2, 0) + b'\x03\x00\x88\x05\x00' * 2)" > "$work/one.cut"
for ((i = 0; i < files; ++i)); do cp "$work/one.cut" "$work/folder/p$i.cut"; done
sleep 2 # the folder settles: its listing may then be kept
start=$(date +%s.%N)
find "$work/folder" -name '*.cut' -print0 |
  "$build/hosts/cutconv/cutconv" info -j 1 -0 --files-from - >/dev/null 2>&1 || true
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$files" 'BEGIN { printf "info -j 1 of %d files in one folder: %.2f s\n", n, e - s }'
