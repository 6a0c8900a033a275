#!/usr/bin/env bash
# Peak memory of each host on a valid 196,611-byte CUT file that claims
# 65535 x 65535 (every line record a lone terminator, which repeats the row
# above): what a host that holds whole pictures pays for a file it refuses.
#   bench/claim_memory.sh [BUILD_DIR] [WASM_WEB_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
web=$(cd "${2:-build-wasm/web}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -c "
import sys
sys.stdout.buffer.write(bytes([255, 255, 255, 255, 0, 0]) + b'\1\0\0' * 65535)" > "$work/claim.cut"
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
report() { awk -v name="$1" -v k="$2" 'BEGIN { printf "%-34s peak %8d KiB (%6.1f MiB)\n", name, k, k / 1024 }'; }

report "cutconv to-png (streams)" "$(peak "$build/hosts/cutconv/cutconv" to-png -q -f "$work/claim.cut" "$work/out.png" || true)"
cache="$build/hosts/gdk-pixbuf/test-data/loaders.cache"
if [ -f "$cache" ]; then
  report "gdk-pixbuf new_from_file" "$(GDK_PIXBUF_MODULE_FILE=$cache peak /usr/bin/python3 -c "
import sys, gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf, GLib
try:
    GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
except GLib.Error:
    pass" "$work/claim.cut")"
fi
if [ -f "$cache" ] && command -v gdk-pixbuf-thumbnailer >/dev/null; then
  report "gdk-pixbuf-thumbnailer -s 128" "$(GDK_PIXBUF_MODULE_FILE=$cache \
    XDG_DATA_DIRS=$build/hosts/gdk-pixbuf/test-data/share:/usr/share \
    peak gdk-pixbuf-thumbnailer -s 128 "$work/claim.cut" "$work/thumbnail.png")"
fi
if [ -x "$build/bench/qt_probe" ]; then
  report "Qt 6 QImageReader" "$(QT_PLUGIN_PATH=$build/hosts/qt/qt6 QT_QPA_PLATFORM=offscreen \
    peak "$build/bench/qt_probe" "$work/claim.cut")"
fi
report "Python cutfilter.read" "$(CUTFILTER_LIBRARY_DIR=$build/lib PYTHONPATH=$source/hosts/python peak /usr/bin/python3 -c "
import sys, cutfilter
try:
    cutfilter.read(sys.argv[1])
except ValueError:
    pass" "$work/claim.cut")"
if command -v node >/dev/null; then
  cat > "$work/decode.mjs" <<JS
import { readFileSync } from 'node:fs';
const cut = await import('$web/cutfilter.js');
try { await cut.decode(readFileSync('$work/claim.cut')); } catch (error) { if (!(error instanceof cut.CutError)) throw error; }
JS
  report "the browser module (Node)" "$(peak node "$work/decode.mjs")"
fi
