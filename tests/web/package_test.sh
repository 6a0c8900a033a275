#!/bin/sh
# The npm package as a user installs it: packed from the folder the wasm
# build stages it in (build-wasm/web), installed into a
# project of its own (it has no dependencies, so nothing is fetched), and
# imported by name from Node, far from this tree.
#
#   tests/web/package_test.sh SOURCE_DIR PACKAGE_DIR
set -eu
source=$(cd "$1" && pwd)
package=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
tarball=$(npm pack --silent --pack-destination "$work" "$package" 2>/dev/null | tail -n 1)
mkdir project
cp "$source/examples/sample.cut" "$source/examples/sample.PAL" project/
cd project
npm init -y >/dev/null
npm install --offline --no-audit --no-fund "$work/$tarball" >/dev/null 2>&1
cat > check.mjs <<'JS'
import { readFileSync } from 'node:fs';
import { decode, describe, encode, CutError } from 'cutfilter';

const cut = readFileSync('sample.cut');
const pal = readFileSync('sample.PAL');
const picture = await decode(cut, pal);
if (picture.width !== 640 || picture.height !== 480 || picture.paletteSource !== 'used')
  throw new Error(`decoded ${picture.width} x ${picture.height}, palette ${picture.paletteSource}`);
const again = await encode(picture);
if (!Buffer.from(again.cut).equals(cut) || !Buffer.from(again.pal).equals(pal))
  throw new Error('encode did not give the sample back');
try {
  await describe(new Uint8Array(4));
  throw new Error('four bytes were taken for a CUT file');
} catch (error) {
  if (!(error instanceof CutError) || error.message !== 'not a CUT file, or damaged') throw error;
}
console.log('the installed package reads and writes the sample');
JS
node check.mjs
