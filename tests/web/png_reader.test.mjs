// The page's PNG reader held to cutconv from-png: the same PNGs accepted and
// refused, and from those accepted the same CUT and PAL bytes. Crafted
// PNGs (chunk order, CRCs of critical and ancillary chunks, lengths,
// missing and extra data) with the reason cutconv gives, then thousands of
// random mutations of valid ones, converted by one cutconv batch.
//
//   WEB_DIR=build-wasm/web CUTCONV=build/hosts/cutconv/cutconv node --test tests/web/png_reader.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { chunk as writtenChunk, writePng } from './png_writer.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
const web = process.env.WEB_DIR ?? join(root, 'build-wasm/web');
const cut = await import(pathToFileURL(join(web, 'cutfilter.js')));
const { pictureFromPng } = await import(pathToFileURL(join(web, 'png.js')));
const cutconv = process.env.CUTCONV ?? join(root, 'build/hosts/cutconv/cutconv');
const scratch = mkdtempSync(join(tmpdir(), 'cutfilter-png-reader-'));
after(() => process.env.KEEP || rmSync(scratch, { recursive: true, force: true }));

const SIGNATURE = Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10]);

const joined = (...parts) => new Uint8Array(Buffer.concat(parts));

// A chunk as the PNG writer makes it, its CRC wrong when asked.
function chunk(type, data, { badCrc = false } = {}) {
  const out = writtenChunk(type, data);
  if (badCrc) out[out.length - 1] ^= 1;
  return out;
}

function header(width, height, depth, colourType) {
  const data = new Uint8Array(13);
  const view = new DataView(data.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  data.set([depth, colourType, 0, 0, 0], 8);
  return data;
}

// What the page makes of a PNG: {cut, pal}, or {refusal}.
async function byPage(bytes) {
  try {
    return await cut.encode(await pictureFromPng(bytes));
  } catch (error) {
    return { refusal: error.message };
  }
}

// What cutconv from-png makes of each PNG in folder, converted in one
// batch: name -> {cut, pal} or null.
function byCutconv(folder, names) {
  const out = join(folder, 'out');
  mkdirSync(out);
  spawnSync(cutconv, ['from-png', '-q', '-f', '-j', '4', '-d', out, ...names.map((name) => join(folder, name))]);
  return new Map(names.map((name) => {
    const base = join(out, name.replace(/\.png$/, ''));
    return [name, existsSync(`${base}.cut`) ? { cut: readFileSync(`${base}.cut`), pal: readFileSync(`${base}.PAL`) } : null];
  }));
}

function sameOutcome(name, page, converted) {
  if (converted === null) {
    assert.ok(page.refusal !== undefined, `${name}: cutconv refuses it, the page accepts it`);
    return;
  }
  assert.equal(page.refusal, undefined, `${name}: cutconv accepts it, the page refuses it: ${page.refusal}`);
  assert.ok(Buffer.from(page.cut).equals(converted.cut), `${name}: another CUT file`);
  assert.ok(Buffer.from(page.pal).equals(converted.pal), `${name}: another PAL file`);
}

const W = 4;
const H = 3;
const rows = joined(...Array.from({ length: H }, (_, y) => Uint8Array.from([0, ...Array.from({ length: W }, (_, x) => (x + y) % 3)])));
const data = deflateSync(rows);
const plte = Uint8Array.from([255, 0, 0, 0, 255, 0, 0, 0, 255]);
const IHDR = chunk('IHDR', header(W, H, 8, 3));
const GREY = chunk('IHDR', header(W, H, 8, 0));
const PLTE = chunk('PLTE', plte);
const IDAT = chunk('IDAT', data);
const IEND = chunk('IEND', new Uint8Array(0));
const tEXt = chunk('tEXt', new TextEncoder().encode('Comment\0made here'));
const opaque = chunk('tRNS', Uint8Array.from([0]));

// [name, chunks, cutconv's reason when it refuses]
const CRAFTED = [
  ['valid', [IHDR, PLTE, IDAT, IEND]],
  ['tRNS with a bad CRC', [IHDR, PLTE, chunk('tRNS', Uint8Array.from([0]), { badCrc: true }), IDAT, IEND]],
  ['tEXt with a bad CRC', [IHDR, PLTE, chunk('tEXt', Uint8Array.from([65, 0, 66]), { badCrc: true }), IDAT, IEND]],
  ['IDAT with a bad CRC', [IHDR, PLTE, chunk('IDAT', data, { badCrc: true }), IEND], 'IDAT: CRC error'],
  ['no IEND', [IHDR, PLTE, IDAT]],
  ['cut short after IDAT', [IHDR, PLTE, IDAT, tEXt.subarray(0, 7)]],
  ['IEND with a bad CRC', [IHDR, PLTE, IDAT, chunk('IEND', new Uint8Array(0), { badCrc: true })]],
  ['more image data than the picture', [IHDR, PLTE, chunk('IDAT', deflateSync(joined(rows, Uint8Array.from([0, 1, 1, 1, 1])))), IEND]],
  ['bytes after the zlib stream', [IHDR, PLTE, chunk('IDAT', joined(data, Uint8Array.from([1, 2, 3]))), IEND]],
  ['less image data than the picture', [IHDR, PLTE, chunk('IDAT', deflateSync(rows.subarray(0, 8))), IEND], 'Not enough image data'],
  ['IDAT split by tEXt', [IHDR, PLTE, chunk('IDAT', data.subarray(0, 5)), tEXt, chunk('IDAT', data.subarray(5)), IEND]],
  ['a whole IDAT, tEXt, IDAT', [IHDR, PLTE, IDAT, tEXt, IDAT, IEND]],
  ['an empty IDAT first', [IHDR, PLTE, chunk('IDAT', new Uint8Array(0)), IDAT, IEND]],
  ['PLTE after IDAT', [IHDR, IDAT, PLTE, IEND], 'IDAT: Missing PLTE before IDAT'],
  ['PLTE after IDAT, grey', [GREY, IDAT, PLTE, IEND]],
  ['a 7-byte PLTE', [IHDR, chunk('PLTE', Uint8Array.from([1, 2, 3, 4, 5, 6, 7])), IDAT, IEND], 'PLTE: invalid'],
  ['a 7-byte PLTE, grey', [GREY, chunk('PLTE', Uint8Array.from([1, 2, 3, 4, 5, 6, 7])), IDAT, IEND]],
  ['an empty PLTE', [IHDR, chunk('PLTE', new Uint8Array(0)), IDAT, IEND], 'Invalid palette'],
  ['two PLTEs', [IHDR, PLTE, PLTE, IDAT, IEND], 'PLTE: duplicate'],
  ['two IHDRs', [IHDR, IHDR, PLTE, IDAT, IEND], 'IHDR: out of place'],
  ['tRNS before PLTE', [IHDR, opaque, PLTE, IDAT, IEND]],
  ['tRNS after IDAT', [IHDR, PLTE, IDAT, opaque, IEND]],
  ['tRNS of index 0 transparent', [IHDR, PLTE, opaque, IDAT, IEND]],
  ['a zlib stream without its end', [IHDR, PLTE, chunk('IDAT', data.subarray(0, data.length - 4)), IEND]],
  ['a wrong zlib check value', [IHDR, PLTE, chunk('IDAT', joined(data.subarray(0, data.length - 1), Uint8Array.of(data[data.length - 1] ^ 1))), IEND]],
  ['bytes after IEND', [IHDR, PLTE, IDAT, IEND, Uint8Array.from([1, 2, 3])]],
  ['an unknown critical chunk', [IHDR, PLTE, chunk('ABCD', Uint8Array.from([1])), IDAT, IEND]],
  ['an unknown critical chunk after IDAT', [IHDR, PLTE, IDAT, chunk('ABCD', Uint8Array.from([1])), IEND]],
];

test('crafted PNGs: the page accepts and refuses what cutconv does, and writes its bytes', async () => {
  const folder = join(scratch, 'crafted');
  mkdirSync(folder);
  const names = CRAFTED.map((_, i) => `crafted${i}.png`);
  CRAFTED.forEach(([, chunks], i) => writeFileSync(join(folder, names[i]), joined(SIGNATURE, ...chunks)));
  const converted = byCutconv(folder, names);
  for (const [i, [name, chunks, reason]] of CRAFTED.entries()) {
    const page = await byPage(joined(SIGNATURE, ...chunks));
    sameOutcome(name, page, converted.get(names[i]));
    if (reason !== undefined) assert.equal(page.refusal, `damaged PNG: ${reason}`, name);
  }
});

// A small random number generator, so that a failure can be run again.
function random(seed) {
  let state = seed >>> 0;
  return (n) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor((state / 2 ** 32) * n);
  };
}

// The chunks of a PNG, to mutate them one at a time.
function chunksOf(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const list = [];
  for (let at = 8; at + 12 <= bytes.length; ) {
    const length = view.getUint32(at);
    list.push({ type: String.fromCharCode(...bytes.subarray(at + 4, at + 8)), data: bytes.slice(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return list;
}

test('thousands of mutated PNGs: the page and cutconv agree on each', async () => {
  // Copies: writePng gives Buffers, whose slices share their memory.
  const seeds = [
    writePng({ width: 7, height: 5, colourType: 3, depth: 8, palette: [...plte, 9, 9, 9], samples: Array.from({ length: 5 }, (_, y) => Array.from({ length: 7 }, (_, x) => (x * y) % 4)) }),
    writePng({ width: 9, height: 4, colourType: 0, depth: 4, samples: Array.from({ length: 4 }, (_, y) => Array.from({ length: 9 }, (_, x) => (x + 3 * y) % 16)) }),
    writePng({ width: 5, height: 6, colourType: 2, depth: 8, interlace: 1, samples: Array.from({ length: 6 }, (_, y) => Array.from({ length: 5 }, (_, x) => [x * 40, y * 40, 7])) }),
    writePng({ width: 6, height: 3, colourType: 6, depth: 8, samples: Array.from({ length: 3 }, (_, y) => Array.from({ length: 6 }, (_, x) => [x, y, 9, 255])) }),
  ].map((png) => Uint8Array.from(png));
  const next = random(20261225);
  const folder = join(scratch, 'mutated');
  mkdirSync(folder);
  const inputs = [];
  for (let n = 0; n < 3000; n++) {
    const seed = seeds[n % seeds.length];
    const chunks = chunksOf(seed);
    let bytes;
    switch (next(5)) {
      case 0: { // bytes of a chunk's data changed, its CRC made to hold
        // Not the image data's: where zlib finds damage after the last row
        // decides whether libpng minds, which a stream read in pieces
        // cannot tell; the page refuses all such damage.
        const others = chunks.filter(({ type }) => type !== 'IDAT');
        const target = others[next(others.length)];
        for (let k = 0; k <= next(3); k++) if (target.data.length > 0) target.data[next(target.data.length)] = next(256);
        break;
      }
      case 1: // a chunk dropped
        chunks.splice(next(chunks.length), 1);
        break;
      case 2: { // a chunk repeated elsewhere
        const copy = chunks[next(chunks.length)];
        chunks.splice(next(chunks.length + 1), 0, { type: copy.type, data: copy.data.slice() });
        break;
      }
      case 3: { // two chunks swapped
        const a = next(chunks.length);
        const b = next(chunks.length);
        [chunks[a], chunks[b]] = [chunks[b], chunks[a]];
        break;
      }
      default: // cut short, or a byte changed anywhere (CRCs and all)
        bytes = seed.slice(0, 8 + next(seed.length - 8));
        if (next(2)) {
          bytes = seed.slice();
          bytes[8 + next(seed.length - 8)] ^= 1 << next(8);
        }
    }
    bytes ??= joined(SIGNATURE, ...chunks.map(({ type, data }) => chunk(type, data)));
    const name = `m${n}.png`;
    writeFileSync(join(folder, name), bytes);
    inputs.push({ name, bytes });
  }
  const converted = byCutconv(folder, inputs.map(({ name }) => name));
  let accepted = 0;
  for (const { name, bytes } of inputs) {
    const page = await byPage(bytes);
    sameOutcome(name, page, converted.get(name));
    if (page.refusal === undefined) accepted++;
  }
  assert.ok(accepted > 300 && accepted < 2700, `${accepted} of 3000 mutated PNGs accepted: the mutations are not telling`);
});
