#!/usr/bin/env bash
# Compiles FILE for 32-bit x86 with COMPILER, so that the layout asserts of
# the public records run. Exits 77 (skipped) when the compiler has no 32-bit
# support installed (Debian: g++-multilib).
#   tests/compile_32bit.sh COMPILER STANDARD INCLUDE_DIR FILE
set -u
compiler=$1 standard=$2 include=$3 file=$4
if ! echo 'int main(void) { return 0; }' | "$compiler" -m32 -x c -fsyntax-only -include stdint.h - 2>/dev/null; then
  echo "skipped: $compiler cannot build for 32 bits (install g++-multilib)"
  exit 77
fi
exec "$compiler" -m32 -std="$standard" -fsyntax-only -Wall -Wextra -Werror -I"$include" "$file"
