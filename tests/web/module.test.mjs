// The WebAssembly module against cutconv, the native host of the same
// filter: the same pixels, the same bytes, the same words for every failure.
//
//   WEB_DIR=build-wasm/web CUTCONV=build/hosts/cutconv/cutconv node --test tests/web/module.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { writePng } from './png_writer.mjs';

const root = fileURLToPath(new URL('../..', import.meta.url));
// The module as the wasm build stages it, beside its cutfilter.js.
const web = process.env.WEB_DIR ?? join(root, 'build-wasm/web');
const cut = await import(pathToFileURL(join(web, 'cutfilter.js')));
const { pictureFromPng, pictureFromRGBA, rgbaFromPng } = await import(pathToFileURL(join(web, 'png.js')));
const cutconv = process.env.CUTCONV ?? join(root, 'build/hosts/cutconv/cutconv');
const scratch = mkdtempSync(join(tmpdir(), 'cutfilter-web-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

const sampleCut = readFileSync(join(root, 'examples/sample.cut'));
const samplePal = readFileSync(join(root, 'examples/sample.PAL'));

// Runs cutconv; gives its exit status and the reason it printed, without
// the "cutconv: FILE: " in front.
function runCutconv(...args) {
  const run = spawnSync(cutconv, args, { encoding: 'utf8' });
  if (run.error) throw run.error;
  const line = run.stderr.split('\n').find((l) => l.startsWith('cutconv: ') && !l.includes(': warning: ')) ?? '';
  const reason = line.replace(/^cutconv: /, '').replace(/^[^:]*: /, '');
  return { status: run.status, reason, stderr: run.stderr };
}

let counter = 0;
function scratchPath(extension) {
  return join(scratch, `f${counter++}${extension}`);
}

async function cutconvToRgba(cutBytes, palBytes, partial = false) {
  const input = scratchPath('.cut');
  writeFileSync(input, cutBytes);
  if (palBytes) writeFileSync(input.replace(/\.cut$/, '.PAL'), palBytes);
  const output = input.replace(/\.cut$/, '.png');
  const run = runCutconv('to-png', ...(partial ? ['--partial'] : []), input, output);
  let png = null;
  try {
    png = await rgbaFromPng(readFileSync(output));
  } catch {}
  return { ...run, png };
}

function cutconvFromPng(pngBytes) {
  const input = scratchPath('.png');
  writeFileSync(input, pngBytes);
  const output = input.replace(/\.png$/, '.cut');
  const run = runCutconv('from-png', input, output);
  if (run.status !== 0) return run;
  return { ...run, cut: readFileSync(output), pal: readFileSync(output.replace(/\.cut$/, '.PAL')) };
}

// A row of palette indices as one line record: literals of up to 127
// bytes and runs, then the terminator.
function lineRecord(tokens) {
  const body = [...tokens.flat(), 0];
  return [body.length & 0xff, body.length >> 8, ...body];
}
function cutFile(width, height, records) {
  return Uint8Array.from([width & 0xff, width >> 8, height & 0xff, height >> 8, 0, 0, ...records.flat()]);
}

// Every colour type, depth and interlacing that from-png takes, each a
// picture a CUT file holds exactly.
function pngTable() {
  const cases = [];
  const sized = (width, height, channels, sampleAt) =>
    Array.from({ length: height }, (_, y) =>
      Array.from({ length: width * channels }, (_, i) => sampleAt(Math.floor(i / channels), y, i % channels)),
    );
  const palette = Array.from({ length: 200 * 3 }, (_, i) => (i * 37) % 256);
  for (const interlace of [false, true]) {
    for (const [width, height] of [[1, 1], [13, 7], [300, 9]]) {
      for (const depth of [1, 2, 4, 8]) {
        const most = Math.min(1 << depth, 200);
        cases.push({
          name: `indexed ${depth}-bit ${width}x${height}${interlace ? ' interlaced' : ''}`,
          png: { width, height, colourType: 3, depth, interlace, palette: palette.slice(0, most * 3),
                 samples: sized(width, height, 1, (x, y) => (x * 3 + y) % most) },
        });
        cases.push({
          name: `grey ${depth}-bit ${width}x${height}${interlace ? ' interlaced' : ''}`,
          png: { width, height, colourType: 0, depth, interlace,
                 samples: sized(width, height, 1, (x, y) => (x + 2 * y) % (1 << depth)) },
        });
      }
      cases.push({
        name: `grey 16-bit ${width}x${height}`,
        png: { width, height, colourType: 0, depth: 16, interlace,
               samples: sized(width, height, 1, (x, y) => ((x + y) % 256) * 257) },
      });
      for (const [colourType, depth] of [[2, 8], [2, 16], [6, 8], [6, 16], [4, 8], [4, 16]]) {
        const channels = { 2: 3, 4: 2, 6: 4 }[colourType];
        const full = depth === 16 ? 0xffff : 0xff;
        const scale = depth === 16 ? 257 : 1;
        cases.push({
          name: `colour type ${colourType} ${depth}-bit ${width}x${height}${interlace ? ' interlaced' : ''}`,
          png: { width, height, colourType, depth, interlace,
                 samples: sized(width, height, channels, (x, y, c) =>
                   c === channels - 1 && colourType !== 2 ? full : (((x * 7 + y * 3) % 40) * (c + 1)) * scale) },
        });
      }
    }
  }
  // tRNS that names a colour no pixel uses is no transparency.
  cases.push({
    name: 'indexed with tRNS on an unused entry',
    png: { width: 4, height: 2, colourType: 3, palette: [1, 2, 3, 4, 5, 6, 7, 8, 9], trns: [255, 255, 0],
           samples: [[0, 1, 0, 1], [1, 0, 1, 0]] },
  });
  cases.push({
    name: 'RGB with a tRNS colour no pixel has',
    png: { width: 2, height: 1, colourType: 2, trns: [0, 9, 0, 9, 0, 9], samples: [[1, 2, 3, 4, 5, 6]] },
  });
  return cases;
}

test('the sample decodes to cutconv to-png pixels, with its PAL file or the grey ramp', async () => {
  for (const pal of [samplePal, null]) {
    const image = await cut.decode(sampleCut, pal);
    const native = await cutconvToRgba(sampleCut, pal);
    assert.equal(native.status, 0, native.stderr);
    assert.equal(image.width, native.png.width);
    assert.equal(image.height, native.png.height);
    assert.deepEqual(image.toRGBA(), native.png.rgba);
    assert.equal(image.paletteSource, pal ? 'used' : 'none');
    assert.equal(image.paletteText, pal ? 'palette picture.PAL' : 'no palette file picture.PAL (grey ramp)');
  }
  assert.deepEqual(await cut.describe(sampleCut), { width: 640, height: 480, trailingBytes: 0, complete: true, rowsHeld: 480 });
});

test('PNG to CUT gives cutconv from-png bytes, and decodes back to its pixels', async (t) => {
  for (const { name, png } of pngTable()) {
    await t.test(name, async () => {
      const bytes = writePng(png);
      const native = cutconvFromPng(bytes);
      assert.equal(native.status, 0, native.stderr);
      const encoded = await cut.encode(await pictureFromPng(bytes));
      assert.deepEqual(Buffer.from(encoded.cut), native.cut);
      assert.deepEqual(Buffer.from(encoded.pal), native.pal);
      const image = await cut.decode(encoded.cut, encoded.pal);
      const back = await cutconvToRgba(native.cut, native.pal);
      assert.deepEqual(image.toRGBA(), back.png.rgba);
    });
  }
});

test('pictures of every mix of runs and literals, up to rows wider than the decoding window', async (t) => {
  // Grey PNGs, whose levels are the indices: cutconv from-png gives the
  // native encoder's bytes, which the module must give too and decode back.
  let state = 777;
  const random = (n) => ((state = (Math.imul(state, 1103515245) + 12345) >>> 0) >>> 8) % n;
  const grey = new Uint8Array(768).map((_, i) => Math.floor(i / 3));
  for (const width of [1, 2, 3, 126, 127, 128, 129, 255, 1000, 4095, 4096, 4097, 9001]) {
    for (const longest of [2, 48, 300]) {
      await t.test(`${width} wide, runs up to ${longest}`, async () => {
        const height = 3;
        const indices = new Uint8Array(width * height);
        for (let at = 0; at < indices.length; ) {
          const length = 1 + random(longest);
          const value = random(256);
          // A run, or as many pixels of noise.
          for (let i = 0; i < length && at < indices.length; i++) indices[at++] = random(3) === 0 ? random(256) : value;
        }
        const samples = Array.from({ length: height }, (_, y) => [...indices.subarray(y * width, (y + 1) * width)]);
        const native = cutconvFromPng(writePng({ width, height, colourType: 0, samples }));
        assert.equal(native.status, 0, native.stderr);
        const encoded = await cut.encode({ width, height, indices, palette: grey });
        assert.ok(Buffer.from(encoded.cut).equals(native.cut), 'the CUT file differs from cutconv');
        const image = await cut.decode(native.cut, native.pal);
        assert.ok(Buffer.from(image.indices).equals(Buffer.from(indices)), 'the decoded indices differ');
      });
    }
  }
});

test('PNGs that CUT cannot hold are refused in cutconv words', async (t) => {
  const many = Array.from({ length: 300 }, (_, x) => [x % 256, x >> 8, 7]).flat();
  const cases = [
    ['alpha used', { width: 2, height: 1, colourType: 6, samples: [[1, 2, 3, 255, 1, 2, 3, 128]] }],
    ['tRNS index used', { width: 2, height: 1, colourType: 3, palette: [0, 0, 0, 9, 9, 9], trns: [255, 0], samples: [[0, 1]] }],
    ['tRNS grey used', { width: 2, height: 1, colourType: 0, trns: [0, 5], samples: [[4, 5]] }],
    ['tRNS RGB used', { width: 2, height: 1, colourType: 2, trns: [0, 1, 0, 2, 0, 3], samples: [[1, 2, 3, 4, 5, 6]] }],
    ['more than 256 colours', { width: 300, height: 1, colourType: 2, samples: [many] }],
    ['16-bit grey not reducible', { width: 1, height: 1, colourType: 0, depth: 16, samples: [[0x1234]] }],
    ['16-bit RGB not reducible', { width: 1, height: 1, colourType: 2, depth: 16, samples: [[0x1111, 0x2222, 0x3334]] }],
  ];
  for (const [name, png] of cases) {
    await t.test(name, async () => {
      const bytes = writePng(png);
      const native = cutconvFromPng(bytes);
      assert.notEqual(native.status, 0);
      await assert.rejects(pictureFromPng(bytes), { message: native.reason });
    });
  }
  await t.test('not a PNG file', async () => {
    await assert.rejects(pictureFromPng(new Uint8Array(20)), { message: 'not a PNG file' });
  });
  await t.test('a PNG whose data is far too short for the size it claims', async () => {
    const png = writePng({ width: 1, height: 1, colourType: 0, samples: [[0]] });
    png.writeUInt32BE(9000, 16); // width
    png.writeUInt32BE(9000, 20); // height
    const ihdrEnd = 8 + 8 + 13;
    const { crc32 } = await import(pathToFileURL(join(web, 'crc32.js')));
    png.writeUInt32BE(crc32(png, 12, ihdrEnd), ihdrEnd);
    await assert.rejects(pictureFromPng(png), /^Error: damaged PNG: Not enough image data/);
  });
  await t.test('a PNG larger than may be held whole is refused in the kit\'s words', async () => {
    // 10000 x 10000 1-bit grey zeros: a valid PNG of a few kilobytes.
    const png = writePng({ width: 1, height: 1, colourType: 0, depth: 1, samples: [[0]] });
    const { crc32 } = await import(pathToFileURL(join(web, 'crc32.js')));
    const { deflateSync } = await import('node:zlib');
    const ihdr = png.subarray(8, 8 + 25);
    ihdr.writeUInt32BE(10000, 8);
    ihdr.writeUInt32BE(10000, 12);
    ihdr.writeUInt32BE(crc32(ihdr, 4, 21), 21);
    const data = deflateSync(Buffer.alloc(10000 * 1251));
    const idat = Buffer.alloc(12 + data.length);
    idat.writeUInt32BE(data.length, 0);
    idat.write('IDAT', 4);
    data.copy(idat, 8);
    idat.writeUInt32BE(crc32(idat, 4, 8 + data.length), 8 + data.length);
    const big = Buffer.concat([png.subarray(0, 33), idat, png.subarray(png.length - 12)]);
    const before = await cut.memorySize();
    await assert.rejects(pictureFromPng(big), (error) => {
      assert.equal(error.code, -1);
      assert.equal(error.message, "the picture is 10000 \u00d7 10000, larger than this program's limit of 89478485 pixels");
      return true;
    });
    assert.equal(await cut.memorySize(), before);
  });
  await t.test('the RGBA of a PNG keeps the transparency tRNS gives', async () => {
    const cases = [
      [{ width: 2, height: 1, colourType: 0, trns: [0, 5], samples: [[4, 5]] }, [4, 4, 4, 255, 5, 5, 5, 0]],
      [{ width: 2, height: 1, colourType: 2, trns: [0, 1, 0, 2, 0, 3], samples: [[1, 2, 3, 1, 2, 4]] }, [1, 2, 3, 0, 1, 2, 4, 255]],
      [{ width: 2, height: 1, colourType: 3, palette: [7, 7, 7, 9, 9, 9], trns: [128], samples: [[0, 1]] }, [7, 7, 7, 128, 9, 9, 9, 255]],
    ];
    for (const [png, rgba] of cases) assert.deepEqual([...(await rgbaFromPng(writePng(png))).rgba], rgba);
  });
  await t.test('RGBA pixels: transparency and colour count', async () => {
    await assert.rejects(pictureFromRGBA(1, 1, Uint8Array.of(1, 2, 3, 254)), { message: 'has transparency, which CUT cannot store' });
    const picture = await pictureFromRGBA(3, 1, Uint8Array.of(9, 8, 7, 255, 1, 1, 1, 255, 9, 8, 7, 255));
    assert.deepEqual([...picture.indices], [0, 1, 0]);
    assert.deepEqual([...picture.palette.subarray(0, 6)], [9, 8, 7, 1, 1, 1]);
  });
});

test('every truncation of a small file fails as cutconv fails, and partial keeps what cutconv keeps', async () => {
  const picture = { width: 5, height: 4, indices: Uint8Array.from({ length: 20 }, (_, i) => (i * i) % 7), palette: new Uint8Array(768).fill(3) };
  const { cut: whole } = await cut.encode(picture);
  let rescued = 0;
  for (let length = 0; length < whole.length; length++) {
    const bytes = whole.subarray(0, length);
    const native = await cutconvToRgba(bytes, null);
    assert.notEqual(native.status, 0, `cutconv took ${length} bytes`);
    await assert.rejects(cut.decode(bytes), (error) => {
      assert.ok(error instanceof cut.CutError, String(error));
      assert.equal(error.message, native.reason, `${length} bytes`);
      return true;
    });
    const kept = await cutconvToRgba(bytes, null, true);
    if (kept.png === null) continue; // not a CUT file: nothing to keep
    rescued++;
    const partial = await cut.decode(bytes, null, { partial: true });
    assert.equal(partial.damage.message, kept.reason.replace(/; .* holds the rows before it \(--partial\)$/, ''));
    assert.match(partial.damage.message, /^cut short at row \d of 4$/);
    assert.deepEqual(partial.toRGBA(), kept.png.rgba, `${length} bytes`);
    const described = await cut.describe(bytes);
    assert.equal(described.rowsHeld, partial.damage.row);
    assert.equal(described.damage, partial.damage.message);
  }
  assert.ok(rescued > 10, `only ${rescued} truncations rescued`);
});

test('damaged line records: the words, the row, and the rows --partial keeps', async (t) => {
  const good = lineRecord([[0x03, 1, 2, 3]]); // a literal of 3
  const cases = [
    ['an empty record', [good, [0, 0], good]],
    ['a literal past the record', [good, lineRecord([[0x05, 1, 2]]), good]],
    ['a run past the width', [good, lineRecord([[0x85, 9]]), good]],
    ['no terminator', [good, [2, 0, 0x81, 1], good]],
    ['a run whose value is the terminator', [good, good, [1, 0, 0x84]]],
    ['a last record past the end', [good, good, [9, 0, 0x03]]],
  ];
  for (const [name, records] of cases) {
    await t.test(name, async () => {
      const bytes = cutFile(3, 3, records);
      const native = await cutconvToRgba(bytes, samplePal, true);
      assert.notEqual(native.status, 0);
      let thrown;
      await cut.decode(bytes, samplePal).catch((error) => (thrown = error));
      assert.ok(thrown instanceof cut.CutError);
      assert.equal(thrown.message, native.reason.replace(/; .* holds the rows before it \(--partial\)$/, ''));
      if (native.png === null) return; // cutconv refused it before any row
      const partial = await cut.decode(bytes, samplePal, { partial: true });
      assert.equal(partial.damage.row, thrown.row);
      assert.equal(partial.damage.code, thrown.code);
      assert.deepEqual(partial.toRGBA(), native.png.rgba);
    });
  }
});

test('10,000 random inputs give an error or a whole picture', async () => {
  let state = 12345;
  const random = () => (state = (state * 1103515245 + 12345) >>> 0) >>> 8;
  const picture = { width: 9, height: 5, indices: Uint8Array.from({ length: 45 }, (_, i) => (i >> 2) % 3), palette: new Uint8Array(768) };
  const { cut: valid } = await cut.encode(picture);
  let pictures = 0;
  for (let i = 0; i < 10000; i++) {
    // Half of them a valid file with a few bytes changed, half noise
    // behind a small header.
    let bytes;
    if (i % 2 === 0) {
      bytes = valid.slice(0, valid.length - (random() % 3));
      for (let n = random() % 4; n >= 0; n--) bytes[random() % bytes.length] = random() & 0xff;
    } else {
      bytes = Uint8Array.from({ length: 6 + (random() % 60) }, () => random() & 0xff);
      bytes.set([random() % 9, 0, random() % 5, 0]);
    }
    try {
      const image = await cut.decode(bytes);
      assert.equal(image.indices.length, image.width * image.height);
      pictures++;
    } catch (error) {
      assert.ok(error instanceof cut.CutError, `input ${i}: ${error}`);
      assert.ok([-1, -7, -9, -14].includes(error.code), `input ${i}: code ${error.code}`);
    }
  }
  assert.ok(pictures > 100, `only ${pictures} random inputs decoded`);
});

test('memory stays bounded over 100 decodes, and a claimed huge size costs nothing', async () => {
  const picture = { width: 1000, height: 1000, indices: new Uint8Array(1000 * 1000).map((_, i) => i % 251), palette: new Uint8Array(768) };
  const { cut: bytes } = await cut.encode(picture);
  await cut.decode(bytes);
  const after = await cut.memorySize();
  for (let i = 0; i < 100; i++) await cut.decode(bytes);
  assert.equal(await cut.memorySize(), after);
  // 65535 x 65535 claimed by a file of a few bytes.
  await assert.rejects(cut.decode(cutFile(0xffff, 0xffff, [lineRecord([[0x7f, 1]])])), cut.CutError);
  assert.equal(await cut.memorySize(), after);
  // 65535 x 65535 in 196 KB, every record a lone terminator: a valid file
  // that would fill 4 GiB, refused by the kit's limit before any row.
  const bomb = new Uint8Array(6 + 3 * 0xffff);
  bomb.set([0xff, 0xff, 0xff, 0xff, 0, 0]);
  for (let row = 0; row < 0xffff; row++) bomb[6 + 3 * row] = 1;
  await assert.rejects(cut.decode(bomb), (error) => {
    assert.equal(error.code, -1);
    assert.equal(error.message, "the picture is 65535 \u00d7 65535, larger than this program's limit of 89478485 pixels");
    return true;
  });
  assert.equal(await cut.memorySize(), after);
  // A picture that needs more than an instance keeps: the memory it grew
  // to goes with it.
  const large = { width: 9000, height: 9000, indices: new Uint8Array(9000 * 9000), palette: new Uint8Array(768) };
  const { cut: largeBytes } = await cut.encode(large);
  assert.equal((await cut.decode(largeBytes)).indices.length, 9000 * 9000);
  assert.ok(await cut.memorySize() <= 128 << 20, `${await cut.memorySize()} bytes kept`);
});

test('decodeRGBA gives what toRGBA makes of the decode, damaged files too', async () => {
  const expected = await cut.decode(sampleCut, samplePal);
  const drawn = await cut.decodeRGBA(sampleCut, samplePal);
  assert.deepEqual([drawn.width, drawn.height, drawn.paletteSource], [expected.width, expected.height, 'used']);
  assert.ok(drawn.rgba instanceof Uint8ClampedArray);
  assert.ok(Buffer.from(drawn.rgba.buffer).equals(Buffer.from(expected.toRGBA().buffer)));
  assert.deepEqual(drawn.palette, expected.palette);
  // Cut short: the rows below the damage are index 0's colour, as in a partial decode.
  const short = sampleCut.subarray(0, sampleCut.length >> 1);
  const partial = await cut.decode(short, samplePal, { partial: true });
  const partialRGBA = await cut.decodeRGBA(short, samplePal, { partial: true });
  assert.deepEqual(partialRGBA.damage, partial.damage);
  assert.ok(Buffer.from(partialRGBA.rgba.buffer).equals(Buffer.from(partial.toRGBA().buffer)));
  await assert.rejects(cut.decodeRGBA(short, samplePal), (error) => error instanceof cut.CutError && error.row === partial.damage.row);
  // Memory stays as it was over many pictures drawn in a row.
  const after = await cut.memorySize();
  for (let i = 0; i < 20; i++) await cut.decodeRGBA(sampleCut, samplePal);
  assert.equal(await cut.memorySize(), after);
});

test('withDecoded hands over the pixels where the module made them, as decode and toRGBA give them', async (t) => {
  const short = sampleCut.subarray(0, sampleCut.length >> 1);
  const cases = [
    ['with its PAL file', sampleCut, samplePal, {}],
    ['in the grey ramp', sampleCut, null, {}],
    ['cut short, partial', short, samplePal, { partial: true }],
  ];
  for (const [name, cutBytes, palBytes, options] of cases) {
    await t.test(name, async () => {
      const expected = await cut.decode(cutBytes, palBytes, options);
      const seen = await cut.withDecoded(cutBytes, palBytes, (picture) => {
        // A view of the module's memory, not an array of its own.
        assert.ok(picture.indices.buffer.byteLength > picture.indices.length);
        return { ...picture, indices: picture.indices.slice() };
      }, options);
      assert.deepEqual([seen.width, seen.height, seen.paletteSource, seen.damage], [expected.width, expected.height, expected.paletteSource, expected.damage]);
      assert.deepEqual(seen.palette, expected.palette);
      // The rows the file gave; a partial decode's others are index 0.
      assert.ok(Buffer.from(seen.indices).equals(Buffer.from(expected.indices.subarray(0, seen.indices.length))));
      assert.ok(expected.indices.subarray(seen.indices.length).every((index) => index === 0));
      const drawn = await cut.withDecoded(cutBytes, palBytes, (picture) => Buffer.from(picture.rgba), { ...options, rgba: true });
      assert.ok(drawn.equals(Buffer.from(expected.toRGBA().buffer)));
    });
  }
  await t.test('what use gives or throws, and a file refused before use', async () => {
    assert.equal(await cut.withDecoded(sampleCut, samplePal, (picture) => picture.width * 2), 1280);
    await cut.withDecoded(sampleCut, samplePal, (picture) => picture.rgba[0], { rgba: true });
    const before = await cut.memorySize();
    await assert.rejects(cut.withDecoded(sampleCut, samplePal, () => {
      throw new RangeError('from use');
    }), { name: 'RangeError', message: 'from use' });
    assert.equal(await cut.memorySize(), before, 'the instance was dropped for an error of the caller');
    let called = false;
    await assert.rejects(cut.withDecoded(short, samplePal, () => {
      called = true;
    }), cut.CutError);
    assert.equal(called, false);
    await assert.rejects(cut.withDecoded(sampleCut, samplePal, 'not a function'), TypeError);
    assert.equal((await cut.decode(sampleCut, samplePal)).width, 640);
    // Neither kept a new instance nor grew the memory, over many calls.
    for (let i = 0; i < 20; i++) await cut.withDecoded(sampleCut, samplePal, (picture) => picture.rgba[0], { rgba: true });
    assert.equal(await cut.memorySize(), before);
  });
});

test('the PAL file is found by the path rule, ignoring case, first in byte order', async () => {
  const palFile = async (colours) => (await cut.encode({ width: 1, height: 1, indices: new Uint8Array(1), palette: colours })).pal;
  const red = new Uint8Array(768); red[0] = 255;
  const green = new Uint8Array(768); green[1] = 255;
  const files = new Map([
    ['pics/CAT.CUT', sampleCut], ['pics/cat.pal', await palFile(green)], ['pics/Cat.Pal', await palFile(red)], ['other/CAT.PAL', await palFile(green)],
  ]);
  const image = await cut.decodeFile('pics/CAT.CUT', files);
  assert.equal(image.palettePath, 'pics/Cat.Pal');
  assert.equal(image.paletteText, 'palette pics/Cat.Pal (first of 2 names that differ only in case)');
  assert.deepEqual(image.palette, red);
  const unusable = await cut.decodeFile('pics/CAT.CUT', { 'pics/CAT.CUT': sampleCut, 'pics/CAT.PAL': new Uint8Array(5) });
  assert.equal(unusable.paletteSource, 'unusable');
  assert.equal(unusable.paletteText, 'palette pics/CAT.PAL is not usable: not a PAL file, or damaged (grey ramp)');
  // Only the files the filter opens are asked for.
  let asked = 0;
  await cut.decodeFile('a.cut', { 'a.cut': sampleCut, 'b.pal': () => (asked++, samplePal) });
  assert.equal(asked, 0);
});

test('palettePathFor follows the rule, and refuses a name too long for it', async () => {
  for (const [name, expected] of [
    ['cat.cut', 'cat.PAL'], ['a/b.c/cat', 'a/b.c/cat.PAL'], ['C:\\x\\y.z.cut', 'C:\\x\\y.z.PAL'],
    ['x'.repeat(256) + '.cut', null], ['d/'.repeat(100) + 'x'.repeat(60) + '.cut', null],
  ]) {
    assert.equal(await cut.palettePathFor(name), expected, name);
  }
});

test('encode refuses what a CUT file cannot hold', async () => {
  const palette = new Uint8Array(768);
  await assert.rejects(cut.encode({ width: 0, height: 1, indices: new Uint8Array(0), palette }), RangeError);
  await assert.rejects(cut.encode({ width: 65536, height: 1, indices: new Uint8Array(65536), palette }), RangeError);
  await assert.rejects(cut.encode({ width: 2, height: 2, indices: new Uint8Array(3), palette }), RangeError);
  await assert.rejects(cut.encode({ width: 1, height: 1, indices: new Uint8Array(1), palette: new Uint8Array(3) }), RangeError);
  // A row too long for a line record is the filter's refusal.
  const width = 65535;
  await assert.rejects(
    cut.encode({ width, height: 1, indices: Uint8Array.from({ length: width }, (_, i) => i & 1), palette }),
    (error) => error instanceof cut.CutError && error.code === -9 && /line record/.test(error.message),
  );
});

test('a failure inside the module ends the call, and the next call has a fresh module', async () => {
  const failing = () => {
    throw new WebAssembly.RuntimeError('unreachable');
  };
  await assert.rejects(cut.decodeFile('a.cut', { 'a.cut': failing }), (error) => {
    assert.ok(error instanceof cut.CutError);
    assert.equal(error.code, -9);
    assert.match(error.message, /^not a CUT file, or damaged \(the filter stopped: unreachable\)$/);
    return true;
  });
  await assert.rejects(cut.decodeFile('a.cut', { 'a.cut': () => { throw new TypeError('no bytes'); } }), TypeError);
  const image = await cut.decode(sampleCut, samplePal);
  assert.equal(image.paletteSource, 'used');
});

test('memory that runs out inside the module is said to be out of memory, not damage', async (t) => {
  // The module's memory, caught as the package makes a fresh instance,
  // grown to its most while the filter opens the file: the copy of the
  // file's bytes then cannot be allocated.
  let memory = null;
  const instantiate = WebAssembly.instantiate;
  t.after(() => {
    WebAssembly.instantiate = instantiate;
  });
  WebAssembly.instantiate = async (...args) => {
    const made = await instantiate(...args);
    memory = (made.instance ?? made).exports.memory;
    return made;
  };
  cut.init(await WebAssembly.compile(readFileSync(join(web, 'cutfilter.wasm'))));
  const filling = () => {
    const most = 65536; // pages of 64 KiB: 4 GiB
    memory.grow(most - memory.buffer.byteLength / 65536);
    return new Uint8Array(1 << 20);
  };
  await assert.rejects(cut.decodeFile('a.cut', { 'a.cut': filling }), (error) => {
    assert.ok(error instanceof cut.CutError, String(error));
    assert.equal(error.code, -1);
    assert.equal(error.message, 'out of memory');
    return true;
  });
  WebAssembly.instantiate = instantiate;
  const image = await cut.decode(sampleCut, samplePal);
  assert.equal(image.paletteSource, 'used');
});

test('zip() refuses entry names an unpacker would put outside its folder', async () => {
  const { zip } = await import(pathToFileURL(join(web, 'zip.js')));
  const bytes = Uint8Array.of(1, 2, 3);
  for (const name of ['../up.png', 'a/../../up.png', '/root.png', 'C:/drive.png', 'c:drive.png', 'a\\..\\up.png',
    'back\\slash.png', 'a//b.png', './here.png', 'a/', '', 'nul\0.png']) {
    assert.throws(() => zip([{ name, bytes }]), RangeError, JSON.stringify(name));
  }
  // Names that stay inside: a folder's own paths, dots inside names.
  const archive = zip([{ name: 'pictures/a..b.png', bytes }, { name: '.hidden/x.png', bytes }, { name: 'ünï.png', bytes }]);
  assert.equal(new DataView(archive.buffer).getUint32(0, true), 0x04034b50);
});
