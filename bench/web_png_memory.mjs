// Peak memory of the browser package's PNG reader (pictureFromPng, then
// the CUT encode) on 9000 x 9000 PNGs, 8-bit grey and RGB, each in a fresh
// Node process, for each staged web folder given (the baseline beside it).
//
//   node bench/web_png_memory.mjs build-wasm/web [OTHER_WEB_DIR...]
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import { pathToFileURL } from 'node:url';

const SIDE = 9000;
const folders = process.argv.slice(2).map((folder) => resolve(folder));
const scratch = mkdtempSync(join(tmpdir(), 'web-png-memory-'));

// The chunks of a PNG of zero rows but for one sample a row; its CRCs are
// written by the child, with the package's own CRC.
function png(colourType, channels) {
  const rows = Buffer.alloc(SIDE * (SIDE * channels + 1));
  for (let y = 0; y < SIDE; y++) rows[y * (SIDE * channels + 1) + 1] = y & 0xff; // a little of everything
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIDE, 0);
  header.writeUInt32BE(SIDE, 4);
  header[8] = 8;
  header[9] = colourType;
  return [chunk('IHDR', header), chunk('IDAT', deflateSync(rows, { level: 1 })), chunk('IEND', Buffer.alloc(0))];
}

const child = `
import { readFileSync } from 'node:fs';
const [web, file] = process.argv.slice(1);
const { crc32 } = await import(web + '/crc32.js');
const { pictureFromPng } = await import(web + '/png.js');
const cut = await import(web + '/cutfilter.js');
const bytes = readFileSync(file);
// CRCs made to hold, by the package's own CRC.
for (let at = 8; at < bytes.length; ) {
  const length = bytes.readUInt32BE(at);
  bytes.writeUInt32BE(crc32(bytes, at + 4, at + 8 + length), at + 8 + length);
  at += 12 + length;
}
await cut.checkSize(1, 1); // the module loaded, before the figure starts
const before = process.resourceUsage().maxRSS;
const picture = await pictureFromPng(bytes);
await cut.encode(picture);
console.log(Math.round((process.resourceUsage().maxRSS - before) / 1024));
`;
for (const [name, colourType, channels] of [['grey', 0, 1], ['RGB', 2, 3]]) {
  const file = join(scratch, `${name}.png`);
  writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), ...png(colourType, channels)]));
  for (const folder of folders) {
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', child, pathToFileURL(folder).href, file], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(run.stderr);
    console.log(`${name} ${SIDE} x ${SIDE} (${(SIDE * SIDE / 2 ** 20).toFixed(0)} MiB of indices), ${folder}: peak grew by ${run.stdout.trim()} MiB`);
  }
}
rmSync(scratch, { recursive: true, force: true });
