// A picture for a CUT file, from a PNG or from RGBA pixels, under the rules
// of cutconv from-png: CUT stores 8-bit palette indices and 256 colours, so
// a picture converts only when that holds it exactly.
//
// - Indexed PNGs keep their indices and their PLTE colours (black beyond).
// - Greyscale PNGs become their grey levels over the grey ramp (1, 2 and
//   4-bit levels scaled to 0-255; 16-bit levels must repeat their high byte).
// - Everything else (RGB, RGBA, grey with alpha, and RGBA pixels that a
//   browser decoded) gets its colours numbered in order of first appearance,
//   row by row; more than 256 colours are refused.
// - Transparency that is used (a pixel whose alpha is not opaque, through an
//   alpha channel or tRNS) is refused; declared but unused, it is ignored.
//
// A refusal is an Error whose message says why, in cutconv's words.
import { crc32 } from './crc32.js';
import { REFUSED_TRANSPARENCY, checkSize, indexPixels, refusalText } from './cutfilter.js';

const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
const CUT_SIDE_MAX = 0xffff;
// Adam7: the first column and row of each pass, and its steps.
const ADAM7 = [
  [0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2],
];
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const DEPTHS = { 0: [1, 2, 4, 8, 16], 2: [8, 16], 3: [1, 2, 4, 8], 4: [8, 16], 6: [8, 16] };


function damaged(reason) {
  return new Error(`damaged PNG: ${reason}`);
}

// The chunks that make the picture, read as cutconv from-png reads them:
// up to the end of the first run of IDAT chunks, which holds the image
// data (what follows it, IEND included, is not read); an ancillary chunk
// whose CRC is wrong, a PLTE of another length than a palette's where none
// is needed, and a tRNS before an indexed PNG's PLTE are passed over.
function readChunks(bytes) {
  if (bytes.length < 8 || SIGNATURE.some((b, i) => bytes[i] !== b)) throw new Error('not a PNG file');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunks = { idat: [], idatBytes: 0 };
  for (let at = 8; ; ) {
    const ended = chunks.idat.length > 0; // the image data is all there is to read
    if (at + 8 > bytes.length) {
      if (ended) return chunks;
      throw damaged('it ends before its IEND chunk');
    }
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    // A length past the end of the file is refused wherever it stands.
    if (length > 0x7fffffff || at + 12 + length > bytes.length) throw damaged('a chunk claims more bytes than the file holds');
    if (ended && type !== 'IDAT') return chunks;
    if (chunks.ihdr === undefined && type !== 'IHDR') throw damaged(`${type}: missing IHDR`);
    const data = bytes.subarray(at + 8, at + 8 + length);
    const critical = (bytes[at + 4] & 0x20) === 0;
    const crcHolds = crc32(bytes, at + 4, at + 8 + length) === view.getUint32(at + 8 + length);
    at += 12 + length;
    if (!crcHolds) {
      if (critical) throw damaged(`${type}: CRC error`);
      continue;
    }
    const indexed = chunks.ihdr !== undefined && chunks.ihdr[9] === 3;
    if (type === 'IHDR') {
      if (chunks.ihdr !== undefined) throw damaged('IHDR: out of place');
      chunks.ihdr = data;
    } else if (type === 'PLTE') {
      if (chunks.plte !== undefined) throw damaged('PLTE: duplicate');
      const fits = length > 0 && length % 3 === 0 && length <= 768;
      if (indexed && length === 0) throw damaged('Invalid palette');
      if (indexed && !fits) throw damaged('PLTE: invalid');
      if (fits) chunks.plte = data;
    } else if (type === 'tRNS') {
      if (!indexed || chunks.plte !== undefined) chunks.trns = data;
    } else if (type === 'IDAT') {
      if (indexed && chunks.plte === undefined) throw damaged('IDAT: Missing PLTE before IDAT');
      chunks.idat.push(data);
      chunks.idatBytes += data.length;
    } else if (type === 'IEND') return chunks;
    else if (critical) throw damaged(`unknown critical chunk ${type}`);
  }
}

// The zlib stream inflated, its first expected bytes handed to take piece
// by piece as they come, so that no more than a piece is held here. The
// stream must run to its end, as cutconv reads it: one that ends early or
// is damaged anywhere (its check value too) is refused; what it gives
// beyond the picture is passed over, and bytes after its end are not
// looked at.
async function inflate(parts, expected, take) {
  const stream = new Blob(parts).stream().pipeThrough(new DecompressionStream('deflate'));
  const reader = stream.getReader();
  let filled = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const part = value.subarray(0, expected - filled);
      if (part.length > 0) take(part);
      filled += part.length;
    }
  } catch (error) {
    if (error.message?.startsWith('damaged PNG')) throw error;
    // Chromium calls bytes after the stream's end an error; they are not.
    if (!/junk/i.test(error.message)) {
      const endless = filled < expected || /end of/i.test(error.message);
      throw damaged(endless ? 'Not enough image data' : `bad image data (${error.message})`);
    }
  }
  if (filled !== expected) throw damaged('Not enough image data');
}

// Gathers the pieces of inflated data into the rows of each pass, filter
// byte first, and hands each to row(pass, y, bytes) once it is whole (the
// bytes are reused for the next row).
function rowsOf(layout, row) {
  let pass = 0;
  let y = 0;
  let filled = 0;
  let line = new Uint8Array(layout[0].rowBytes + 1);
  return (piece) => {
    for (let at = 0; at < piece.length && pass < layout.length; ) {
      const part = Math.min(line.length - filled, piece.length - at);
      line.set(piece.subarray(at, at + part), filled);
      filled += part;
      at += part;
      if (filled < line.length) continue;
      row(pass, y, line);
      filled = 0;
      if (++y === layout[pass].h) {
        y = 0;
        if (++pass < layout.length) line = new Uint8Array(layout[pass].rowBytes + 1);
      }
    }
  };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes the filter of one row (line: its filter byte, then its bytes)
// into out, above the row before it (up; null for a pass's first row).
function unfilter(line, up, out, pixelBytes) {
  const filter = line[0];
  if (filter > 4) throw damaged(`bad filter type ${filter}`);
  for (let x = 0; x < out.length; x++) {
    const a = x >= pixelBytes ? out[x - pixelBytes] : 0;
    const b = up ? up[x] : 0;
    const c = up && x >= pixelBytes ? up[x - pixelBytes] : 0;
    let v = line[x + 1];
    if (filter === 1) v += a;
    else if (filter === 2) v += b;
    else if (filter === 3) v += (a + b) >> 1;
    else if (filter === 4) v += paeth(a, b, c);
    out[x] = v;
  }
}

// Every sample of the image, row by row, channels a pixel: bytes, or for
// 16-bit PNGs a Uint16Array.
async function readSamples(bytes) {
  const chunks = readChunks(bytes);
  if (!chunks.ihdr || chunks.ihdr.length !== 13) throw damaged('no IHDR chunk');
  const ihdr = new DataView(chunks.ihdr.buffer, chunks.ihdr.byteOffset, 13);
  const width = ihdr.getUint32(0);
  const height = ihdr.getUint32(4);
  const [depth, colourType, compression, filtering, interlace] = chunks.ihdr.subarray(8);
  const channels = CHANNELS[colourType];
  if (width === 0 || height === 0 || width > 0x7fffffff || height > 0x7fffffff || !channels ||
      !DEPTHS[colourType].includes(depth) || compression !== 0 || filtering !== 0 || interlace > 1) {
    throw damaged('Invalid IHDR data');
  }
  if (width > CUT_SIDE_MAX || height > CUT_SIDE_MAX) {
    throw new Error(`CUT holds at most 65535 x 65535 pixels; this PNG is ${width} x ${height}`);
  }
  if (colourType === 3 && !chunks.plte) throw damaged('no PLTE chunk');
  await checkSize(width, height); // the picture is held whole
  const passes = interlace ? ADAM7 : [[0, 0, 1, 1]];
  const bitsPerPixel = channels * depth;
  const sizes = passes.map(([x0, y0, dx, dy]) => {
    const w = Math.ceil((width - x0) / dx);
    const h = Math.ceil((height - y0) / dy);
    return { w, h, rowBytes: Math.ceil((w * bitsPerPixel) / 8) };
  });
  const expected = sizes.reduce((sum, { w, h, rowBytes }) => sum + (w > 0 && h > 0 ? h * (rowBytes + 1) : 0), 0);
  // Deflate expands at most about 1032 times: a stream too short for the
  // size claimed is refused before anything is allocated for it.
  if (expected > chunks.idatBytes * 1032 + 1024) throw damaged('Not enough image data');
  // Rows are unfiltered as they inflate, straight into the samples: no
  // more than the samples and two rows of a pass are ever held.
  const samples = depth === 16 ? new Uint16Array(width * height * channels) : new Uint8Array(width * height * channels);
  const pixelBytes = Math.max(1, bitsPerPixel >> 3);
  const layout = passes.map(([x0, y0, dx, dy], pass) => ({ x0, y0, dx, dy, ...sizes[pass] })).filter(({ w, h }) => w > 0 && h > 0);
  // Two rows of the pass in turn: the one being unfiltered, the one above.
  let rows = null;
  const store = (pass, y, line) => {
    const { x0, y0, dx, dy, w, rowBytes } = layout[pass];
    if (y === 0) rows = [new Uint8Array(rowBytes), new Uint8Array(rowBytes)];
    const row = rows[y & 1];
    unfilter(line, y > 0 ? rows[(y + 1) & 1] : null, row, pixelBytes);
    for (let x = 0; x < w; x++) {
      const target = ((y0 + y * dy) * width + x0 + x * dx) * channels;
      for (let s = 0; s < channels; s++) {
        const index = x * channels + s;
        let value;
        if (depth === 16) value = (row[2 * index] << 8) | row[2 * index + 1];
        else if (depth === 8) value = row[index];
        else value = (row[(index * depth) >> 3] >> (8 - depth - ((index * depth) & 7))) & ((1 << depth) - 1);
        samples[target + s] = value;
      }
    }
  };
  await inflate(chunks.idat, expected, rowsOf(layout, store));
  return { width, height, depth, colourType, channels, samples, plte: chunks.plte, trns: chunks.trns };
}

// Indices as they are (the samples, held once), and PLTE's colours.
async function fromIndexed({ width, height, samples, plte, trns }) {
  const palette = new Uint8Array(768);
  palette.set(plte.subarray(0, Math.min(plte.length - (plte.length % 3), 768)));
  if (trns && trns.some((alpha) => alpha !== 255)) {
    const alpha = new Uint8Array(256).fill(255);
    alpha.set(trns.subarray(0, 256));
    for (let i = 0; i < samples.length; i++) {
      if (alpha[samples[i]] !== 255) throw new Error(await refusalText(REFUSED_TRANSPARENCY));
    }
  }
  return { width, height, indices: samples, palette };
}

// Samples as the kit takes them: bytes (the samples themselves when they
// are), 16-bit ones big-endian.
function sampleBytes(values, wide) {
  if (!wide) return values instanceof Uint8Array ? values : Uint8Array.from(values);
  const bytes = new Uint8Array(2 * values.length);
  for (let i = 0; i < values.length; i++) {
    bytes[2 * i] = values[i] >> 8;
    bytes[2 * i + 1] = values[i] & 0xff;
  }
  return bytes;
}

// Grey levels are their own indices over the grey ramp (1, 2 and 4-bit
// levels scaled to 0-255, and the tRNS level with them), as the kit does.
async function fromGrey({ width, height, depth, samples, trns }) {
  const scale = depth < 8 ? 255 / ((1 << depth) - 1) : 1;
  const key = trns && trns.length >= 2 ? ((trns[0] << 8) | trns[1]) * scale : -1;
  if (depth < 8) for (let i = 0; i < samples.length; i++) samples[i] *= scale;
  const { indices, palette } = await indexPixels(sampleBytes(samples, depth === 16), width * height, 1, depth === 16 ? 16 : 8, key);
  return { width, height, indices, palette };
}

// RGB as it is; RGBA, grey with alpha and RGB with a tRNS colour as RGBA
// (that colour made transparent): numbered by the kit in order of first
// appearance.
async function fromColour({ width, height, depth, colourType, channels, samples, trns }) {
  const wide = depth === 16;
  const count = width * height;
  const key = colourType === 2 && trns && trns.length >= 6 ? [0, 2, 4].map((i) => (trns[i] << 8) | trns[i + 1]) : null;
  if (colourType === 2 && key === null) {
    const { indices, palette } = await indexPixels(sampleBytes(samples, wide), count, 3, wide ? 16 : 8);
    return { width, height, indices, palette };
  }
  const grey = colourType === 4;
  const hasAlpha = colourType === 4 || colourType === 6;
  const opaque = wide ? 0xffff : 0xff;
  const rgba = wide ? new Uint16Array(4 * count) : new Uint8Array(4 * count);
  for (let i = 0, p = 0, q = 0; i < count; i++, p += channels, q += 4) {
    const r = samples[p];
    const g = grey ? r : samples[p + 1];
    const b = grey ? r : samples[p + 2];
    let alpha = hasAlpha ? samples[p + channels - 1] : opaque;
    if (key && r === key[0] && g === key[1] && b === key[2]) alpha = 0;
    rgba[q] = r;
    rgba[q + 1] = g;
    rgba[q + 2] = b;
    rgba[q + 3] = alpha;
  }
  const { indices, palette } = await indexPixels(sampleBytes(rgba, wide), count, 4, wide ? 16 : 8);
  return { width, height, indices, palette };
}

// The picture in a PNG file's bytes: {width, height, indices, palette}.
export async function pictureFromPng(bytes) {
  const image = await readSamples(bytes);
  if (image.colourType === 3) return fromIndexed(image);
  if (image.colourType === 0) return fromGrey(image);
  return fromColour(image);
}

// The picture in RGBA pixels (as ImageData holds them), 8 bits a sample.
export async function pictureFromRGBA(width, height, rgba) {
  if (width > CUT_SIDE_MAX || height > CUT_SIDE_MAX) {
    throw new Error(`CUT holds at most 65535 x 65535 pixels; this image is ${width} x ${height}`);
  }
  const { indices, palette } = await indexPixels(rgba, width * height, 4, 8);
  return { width, height, indices, palette };
}

// The RGBA pixels of a PNG, 8 bits a sample, transparency included: what a
// saved PNG holds.
export async function rgbaFromPng(bytes) {
  const image = await readSamples(bytes);
  const { width, height, depth, colourType, channels, samples, plte, trns } = image;
  const rgba = new Uint8ClampedArray(width * height * 4);
  const to8 = (v) => (depth === 16 ? v >> 8 : depth < 8 && colourType !== 3 ? (v * 255) / ((1 << depth) - 1) : v);
  // The one grey level or colour that tRNS makes transparent.
  const keyLength = { 0: 2, 2: 6 }[colourType];
  const key = keyLength && trns && trns.length >= keyLength
    ? Array.from({ length: keyLength / 2 }, (_, c) => (trns[2 * c] << 8) | trns[2 * c + 1])
    : null;
  for (let i = 0; i < width * height; i++) {
    const pixel = samples.subarray(i * channels, (i + 1) * channels);
    let rgb;
    let alpha = 255;
    if (colourType === 3) {
      rgb = [0, 1, 2].map((c) => plte[3 * pixel[0] + c] ?? 0);
      if (trns && pixel[0] < trns.length) alpha = trns[pixel[0]];
    } else if (colourType === 0 || colourType === 4) {
      rgb = [pixel[0], pixel[0], pixel[0]].map(to8);
      if (colourType === 4) alpha = to8(pixel[1]);
    } else {
      rgb = [pixel[0], pixel[1], pixel[2]].map(to8);
      if (colourType === 6) alpha = to8(pixel[3]);
    }
    if (key && key.every((v, c) => pixel[c] === v)) alpha = 0;
    rgba.set([...rgb, alpha], 4 * i);
  }
  return { width, height, rgba };
}

function chunkOf(type, data) {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
  return out;
}

// A CUT picture as the indexed PNG cutconv to-png writes: 8-bit indices as
// they are, its 256 colours in their order in PLTE, no other chunk; so
// cutconv from-png (or pictureFromPng) gives back the same CUT and PAL
// files. The rows are deflated by the platform's CompressionStream as they
// are handed over, never all at once.
export async function pngFromPicture({ width, height, indices, palette }) {
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 3, 0, 0, 0], 8); // 8 bits, indexed, deflate, no filters, not interlaced
  let row = 0;
  const compressed = new Response(new ReadableStream({
    pull(controller) {
      if (row === height) {
        controller.close();
        return;
      }
      // Rows in batches of about 1 MiB, each with its filter byte (none).
      const rows = Math.max(1, Math.min(height - row, Math.floor((1 << 20) / (width + 1))));
      const batch = new Uint8Array(rows * (width + 1));
      for (let r = 0; r < rows; r++) {
        const from = (row + r) * width;
        batch.set(indices.subarray(from, from + width), r * (width + 1) + 1);
      }
      row += rows;
      controller.enqueue(batch);
    },
  }).pipeThrough(new CompressionStream('deflate')));
  const idat = new Uint8Array(await compressed.arrayBuffer());
  return new Blob([Uint8Array.from(SIGNATURE), chunkOf('IHDR', header), chunkOf('PLTE', palette.subarray(0, 768)),
    chunkOf('IDAT', idat), chunkOf('IEND', new Uint8Array(0))], { type: 'image/png' });
}
