#!/bin/sh
# The installer as a Windows user runs it, silently, in a wine prefix of its
# own (64-bit, which runs 32-bit programs too): then WIC programs of both
# widths decode CUT files; after the uninstaller, no file of it and no key
# of the codec is left, in either registry view.
#
#   tests/wic/installer_test.sh INSTALLER CLIENT64 CLIENT32 EXAMPLES PREFIX
set -eu
installer=$1
client64=$2
client32=$3
examples=$4
export WINEPREFIX=$5
export WINEDEBUG=-all
wine64=/usr/lib/wine/wine64

rm -rf "$WINEPREFIX"
"$wine64" wineboot -i >/dev/null 2>&1 || true
wineserver -w

program_files=$("$wine64" cmd /c echo %ProgramFiles% | tr -d '\r')
folder=$(WINEDEBUG=-all winepath -u "$program_files\\cutfilter")

echo "== installing"
wine "$installer" /S
wineserver -w
for file in LICENSE uninstall.exe x64/cutwic.dll x86/cutwic.dll filter/cutfilter.dll \
            filter/cutfilter.def filter/hostcore.def filter/records.h filter/core.h; do
  [ -f "$folder/$file" ] || { echo "not installed: $folder/$file" >&2; exit 1; }
done

echo "== decoding through WIC, 64-bit and 32-bit"
CUTFILTER_EXAMPLES="Z:$examples" "$wine64" "$client64" --gtest_filter='Wic.*'
CUTFILTER_EXAMPLES="Z:$examples" wine "$client32" --gtest_filter='Wic.*'

echo "== uninstalling"
wine "$folder/uninstall.exe" /S
wineserver -w
if [ -e "$folder" ]; then
  echo "left after uninstalling:" >&2
  find "$folder" >&2
  exit 1
fi
"$wine64" "$client64" --gtest_also_run_disabled_tests --gtest_filter='WicRemoved.*'
wine "$client32" --gtest_also_run_disabled_tests --gtest_filter='WicRemoved.*'
if "$wine64" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\cutfilter' >/dev/null 2>&1; then
  echo "the uninstall entry is left" >&2
  exit 1
fi
wineserver -k
rm -rf "$WINEPREFIX"
echo "installed, used by WIC in both widths, and removed without a trace"
