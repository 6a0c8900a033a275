// PNG files of every colour type, depth, filter and interlacing, for the
// module's tests. Samples are given row by row, channels a pixel, at the
// file's depth.
import { deflateSync } from 'node:zlib';
import { crc32 } from '../../hosts/web/crc32.js';

const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const ADAM7 = [
  [0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2],
];

export function chunk(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  out.set(new TextEncoder().encode(type), 4);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
  return out;
}

function packRow(samples, depth) {
  if (depth === 16) {
    const out = new Uint8Array(samples.length * 2);
    samples.forEach((v, i) => out.set([v >> 8, v & 0xff], 2 * i));
    return out;
  }
  if (depth === 8) return Uint8Array.from(samples);
  const out = new Uint8Array(Math.ceil((samples.length * depth) / 8));
  samples.forEach((v, i) => {
    out[(i * depth) >> 3] |= v << (8 - depth - ((i * depth) & 7));
  });
  return out;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Each row gets filter type row % 5, so that every filter is undone.
function filterRows(rows, pixelBytes) {
  const parts = [];
  rows.forEach((row, y) => {
    const type = y % 5;
    const up = y > 0 ? rows[y - 1] : new Uint8Array(row.length);
    const out = new Uint8Array(row.length + 1);
    out[0] = type;
    for (let x = 0; x < row.length; x++) {
      const a = x >= pixelBytes ? row[x - pixelBytes] : 0;
      const b = up[x];
      const c = x >= pixelBytes ? up[x - pixelBytes] : 0;
      const predicted = [0, a, b, (a + b) >> 1, paeth(a, b, c)][type];
      out[x + 1] = (row[x] - predicted) & 0xff;
    }
    parts.push(out);
  });
  return parts;
}

// samples: rows of numbers (width x channels each).
export function writePng({ width, height, colourType, depth = 8, samples, palette, trns, interlace = false }) {
  const channels = CHANNELS[colourType];
  const pixelBytes = Math.max(1, (channels * depth) >> 3);
  const passes = interlace ? ADAM7 : [[0, 0, 1, 1]];
  const parts = [];
  for (const [x0, y0, dx, dy] of passes) {
    const rows = [];
    for (let y = y0; y < height; y += dy) {
      const row = [];
      for (let x = x0; x < width; x += dx) row.push(...samples[y].slice(x * channels, (x + 1) * channels));
      if (row.length > 0) rows.push(packRow(row, depth));
    }
    parts.push(...filterRows(rows, pixelBytes));
  }
  const raw = Buffer.concat(parts);
  const ihdr = new Uint8Array(13);
  const view = new DataView(ihdr.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  ihdr.set([depth, colourType, 0, 0, interlace ? 1 : 0], 8);
  const chunks = [chunk('IHDR', ihdr)];
  if (palette) chunks.push(chunk('PLTE', Uint8Array.from(palette)));
  if (trns) chunks.push(chunk('tRNS', Uint8Array.from(trns)));
  chunks.push(chunk('IDAT', deflateSync(raw)), chunk('IEND', new Uint8Array(0)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), ...chunks]);
}
