#!/bin/sh
# Runs a test program with TMPDIR at a fresh folder and fails if the
# program leaves anything in it: every scratch folder must be removed, also
# by the children that death tests fork and kill.
set -u
scratch=$(mktemp -d)
TMPDIR=$scratch "$@" >/dev/null
status=$?
left=$(ls -A "$scratch")
rm -rf "$scratch"
if [ -n "$left" ]; then
    echo "left behind in TMPDIR: $left"
    exit 1
fi
exit $status
