// The CUT filter for JavaScript: Dr. Halo CUT images and their PAL palette
// files, read and written by the filter itself, compiled to WebAssembly
// (cutfilter.wasm, beside this file). Works in browsers (the module is
// fetched) and in Node (it is read from disk). Nothing leaves the machine.
//
// Every function is async: the first call loads the module. Files are byte
// arrays named by path, as they would lie on a disk; a CUT file's PAL file
// is found by the filter's path rule (the name with its extension replaced
// by ".PAL"), ignoring case as Windows does. A failure is a CutError whose
// message is the filter's own words and whose code is its result code.

const RESULT_SUCCESS = 1;
const RESULT_NO_MEMORY = -1;
const RESULT_BAD_FORMAT = -9;

// Where the colours came from, by the host kit's numbers.
const PALETTE_SOURCES = ['used', 'none', 'unusable', 'nameTooLong', 'notRead'];

// The names decode() and encode() give the files they are handed.
const PICTURE = 'picture.cut';

export class CutError extends Error {
  constructor(message, code, row) {
    super(message);
    this.name = 'CutError';
    this.code = code;
    if (row !== undefined) this.row = row;
  }
}

// A decoded picture: width x height palette indices, row 0 at the top, and
// 256 colours (red, green, blue).
export class CutImage {
  constructor(fields) {
    Object.assign(this, fields);
  }

  // The pixels as RGBA, 4 bytes each, for an ImageData.
  toRGBA() {
    const { indices, palette } = this;
    const rgba = new Uint8ClampedArray(indices.length * 4);
    const colours = new Uint32Array(256);
    const view = new DataView(colours.buffer);
    for (let i = 0; i < 256; i++) {
      view.setUint32(i * 4, (palette[3 * i] << 24 | palette[3 * i + 1] << 16 | palette[3 * i + 2] << 8 | 0xff) >>> 0, false);
    }
    const words = new Uint32Array(rgba.buffer);
    for (let i = 0; i < indices.length; i++) words[i] = colours[indices[i]];
    return rgba;
  }
}

let moduleSource = null; // set by init()
let compiled = null; // Promise of the WebAssembly.Module
let live = null; // the instance in use, dropped after a trap

// Node's file reader, asked of Node itself rather than imported, so that a
// bundler for the browser finds nothing here to resolve.
const nodeFiles = typeof process !== 'undefined' && typeof process.getBuiltinModule === 'function'
  ? process.getBuiltinModule('node:fs/promises')
  : null;

async function compile() {
  const source = moduleSource ?? new URL('./cutfilter.wasm', import.meta.url);
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof Uint8Array || source instanceof ArrayBuffer) return WebAssembly.compile(source);
  if (nodeFiles !== null && source.protocol === 'file:') {
    return WebAssembly.compile(await nodeFiles.readFile(source));
  }
  const response = await fetch(source);
  if (!response.ok) throw new Error(`${source}: cannot load the CUT filter: HTTP ${response.status}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

// Where the module comes from, when not from cutfilter.wasm beside this
// file: a URL, its bytes, or a compiled WebAssembly.Module.
export function init(source) {
  moduleSource = source instanceof URL || typeof source !== 'string' ? source : new URL(source, import.meta.url);
  compiled = null;
  live = null;
}

// The files of the call in progress, by the index the module knows them by.
function hostImports(state) {
  const bytesOf = (index) => {
    let bytes = state.files[index];
    if (typeof bytes === 'function') bytes = state.files[index] = bytes();
    if (bytes instanceof ArrayBuffer) bytes = state.files[index] = new Uint8Array(bytes);
    return bytes instanceof Uint8Array ? bytes : null;
  };
  const nothing = () => 52; // ENOSYS: the module has no console or files of WASI's
  return {
    host: {
      fileSize: (index) => {
        const bytes = bytesOf(index);
        return bytes === null || bytes.length > 0x7fffffff ? -1 : bytes.length;
      },
      fileRead: (index, offset, into, count) => {
        const bytes = bytesOf(index);
        const part = bytes.subarray(offset, offset + count);
        new Uint8Array(state.memory.buffer, into >>> 0, part.length).set(part);
        return part.length;
      },
    },
    wasi_snapshot_preview1: { fd_close: nothing, fd_seek: nothing, fd_write: nothing },
  };
}

// The exports that return an address in the module's memory. WebAssembly
// gives a 32-bit result as a signed number, so an address past 2 GiB would
// read as a negative one: these are read unsigned.
const ADDRESS_EXPORTS = ['cutAlloc', 'pixels', 'colours', 'indexedColours', 'createdFile', 'resultText',
  'refusalText', 'sizeRefusal', 'heldText', 'damageText', 'sizeText', 'paletteText', 'palettePathFound',
  'palettePath'];

async function instance() {
  if (live !== null) return live;
  compiled ??= compile();
  const state = { files: [], memory: null };
  const made = await WebAssembly.instantiate(await compiled, hostImports(state));
  state.memory = made.exports.memory;
  made.exports._initialize();
  const exports = { ...made.exports };
  for (const name of ADDRESS_EXPORTS) {
    const returnsSigned = made.exports[name];
    exports[name] = (...args) => returnsSigned(...args) >>> 0;
  }
  // The kit's words for a damaged file and for memory that ran out, at
  // hand for when a trap leaves the module unable to say them.
  const badFormat = readString(exports, exports.resultText(RESULT_BAD_FORMAT, 0));
  const noMemory = readString(exports, exports.resultText(RESULT_NO_MEMORY, 0));
  live = { exports, state, badFormat, noMemory };
  return live;
}

// The most memory an instance keeps between calls: enough for a picture of
// about 4096 x 4096 drawn as RGBA (64 MiB), so that showing one picture
// after another does not grow a fresh instance's memory each time.
const KEPT_MEMORY = 128 << 20;

// Runs work against the module. A trap, or any exception out of the module,
// leaves its state unknown: the instance is dropped, a fresh one serves the
// next call, and the call fails as out of memory when the trap was an
// allocation that failed, else as a damaged file would.
async function call(work) {
  const current = await instance();
  try {
    return work(current);
  } catch (error) {
    if (error instanceof CutError) throw error;
    live = null;
    if (error instanceof WebAssembly.RuntimeError) {
      if (current.exports.allocationFailedTrap() !== 0) throw new CutError(current.noMemory, RESULT_NO_MEMORY);
      throw new CutError(`${current.badFormat} (the filter stopped: ${error.message})`, RESULT_BAD_FORMAT);
    }
    throw error;
  } finally {
    if (live === current) {
      current.exports.filesClear();
      current.state.files = [];
      // WebAssembly memory never shrinks: after a large picture the
      // instance goes, and a fresh one, small again, serves the next call.
      if (current.exports.memory.buffer.byteLength > KEPT_MEMORY) live = null;
    }
  }
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function writeString(exports, text) {
  const bytes = encoder.encode(text);
  const at = exports.cutAlloc(bytes.length + 1);
  if (at === 0) throw new CutError('out of memory', RESULT_NO_MEMORY);
  const into = new Uint8Array(exports.memory.buffer, at, bytes.length + 1);
  into.set(bytes);
  into[bytes.length] = 0;
  return at;
}

function readString(exports, at) {
  if (at === 0) return null;
  const memory = new Uint8Array(exports.memory.buffer);
  const end = memory.indexOf(0, at);
  return decoder.decode(memory.subarray(at, end));
}

// Calls fn with the address of text in the module's memory, then frees it.
function withString(exports, text, fn) {
  const at = writeString(exports, text);
  try {
    return fn(at);
  } finally {
    exports.cutFree(at);
  }
}

function resultText(exports, result, saving) {
  return readString(exports, exports.resultText(result, saving ? 1 : 0));
}

function entriesOf(files) {
  if (files instanceof Map) return [...files.entries()];
  if (Array.isArray(files)) return files;
  return Object.entries(files ?? {});
}

// Names the files for the call; the module asks for the bytes of those
// it opens.
function giveFiles(current, files) {
  const entries = entriesOf(files);
  current.state.files = entries.map(([, bytes]) => bytes);
  entries.forEach(([path, bytes], index) => {
    if (typeof path !== 'string') throw new TypeError('file paths are strings');
    if (!(bytes instanceof Uint8Array || bytes instanceof ArrayBuffer || typeof bytes === 'function')) {
      throw new TypeError(`${path}: a file is a Uint8Array, an ArrayBuffer, or a function that gives one`);
    }
    withString(current.exports, path, (at) => current.exports.filesAdd(at, index));
  });
}

function asBytes(bytes, what) {
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (bytes instanceof Uint8Array) return bytes;
  throw new TypeError(`${what} must be a Uint8Array or an ArrayBuffer`);
}

// The size of a CUT file, and the bytes after its last line record.
// complete is false when its line records run past its end.
export async function describe(bytes) {
  const cut = asBytes(bytes, 'the CUT file');
  return call((current) => {
    const { exports } = current;
    giveFiles(current, [[PICTURE, cut]]);
    const result = withString(exports, PICTURE, (at) => exports.describe(at));
    if (result !== RESULT_SUCCESS) throw new CutError(resultText(exports, result, false), result);
    const description = {
      width: exports.width(),
      height: exports.height(),
      trailingBytes: exports.trailingBytes(),
      complete: exports.complete() === 1,
      rowsHeld: exports.rowsHeld(),
    };
    // Records that end early: where, in the kit's words.
    if (description.rowsHeld < description.height) description.damage = readString(exports, exports.heldText());
    return description;
  });
}

// Indexes count pixels for CUT as every host of the filter does: samples
// holds bytes of channels (1 grey, 3 RGB, 4 RGBA) a pixel, of bits 8 or 16
// (big-endian); transparentLevel is a grey level that tRNS makes
// transparent (-1 for none). Gives {indices, palette}: grey levels as
// themselves over the grey ramp, colours in order of first appearance. What
// CUT cannot hold is an Error in the kit's words ("has transparency, which
// CUT cannot store").
export async function indexPixels(samples, count, channels, bits, transparentLevel = -1) {
  return call(({ exports }) => {
    const at = exports.cutAlloc(samples.length);
    if (at === 0) throw new CutError('out of memory', RESULT_NO_MEMORY);
    new Uint8Array(exports.memory.buffer, at, samples.length).set(samples);
    const taken = exports.indexSamples(at, count, channels, bits, transparentLevel);
    exports.cutFree(at);
    if (taken === RESULT_NO_MEMORY) throw new CutError('out of memory', RESULT_NO_MEMORY);
    if (taken !== 1) {
      exports.releaseRows();
      throw new Error(readString(exports, exports.refusalText(0)));
    }
    const indices = new Uint8Array(exports.memory.buffer, exports.pixels(), count).slice();
    const palette = new Uint8Array(exports.memory.buffer, exports.indexedColours(), 768).slice();
    exports.releaseRows();
    return { indices, palette };
  });
}

// The kit's words for a refusal of indexPixels: 1 transparency, 2 more than
// 256 colours, 3 16-bit samples that 8 bits do not hold.
export const REFUSED_TRANSPARENCY = 1;
export async function refusalText(refusal) {
  return call(({ exports }) => readString(exports, exports.refusalText(refusal)));
}

// Refuses, with a CutError in the kit's words (code -1), a picture of width
// x height that is larger than may be held whole; what reads other formats
// into a CUT picture asks before it allocates.
export async function checkSize(width, height) {
  return call(({ exports }) => {
    const refusal = exports.sizeRefusal(width, height);
    if (refusal !== 0) throw new CutError(readString(exports, refusal), RESULT_NO_MEMORY);
  });
}

// Decodes the CUT file at path among files (a Map or an object of path to
// bytes, or to a function that gives them when the filter opens the file),
// with the PAL file that the path rule finds among them. With partial, a
// damaged or cut-short file gives the rows before the damage, the rest
// index 0, and damage says where and why (the kit's words); otherwise it
// is a CutError with those words.
export async function decodeFile(path, files, options = {}) {
  return withDecodedFile(path, files, (picture) => {
    const indices = new Uint8Array(picture.width * picture.height);
    indices.set(picture.indices);
    return new CutImage({ ...picture, indices });
  }, { partial: options.partial });
}

// Decodes as decodeFile does, and gives the pixels as RGBA for drawing
// (made in the module, in one pass, rather than from the indices by
// toRGBA): {width, height, rgba, palette, paletteSource, paletteText,
// palettePath, damage}.
export async function decodeFileRGBA(path, files, options = {}) {
  return withDecodedFile(path, files, (picture) => ({ ...picture, rgba: picture.rgba.slice() }),
    { partial: options.partial, rgba: true });
}

// Decodes as decodeFile does and calls use(picture) with the pixels where
// the module made them, in its own memory, without copying them out:
// picture.indices (the rows the file gave; with partial, those below are
// index 0 and not held), or with rgba, picture.rgba (every pixel). Those
// arrays are valid only while use runs: the module's next call reuses the
// memory, and they cannot be transferred to another thread. Draw them
// (putImageData of an ImageData over picture.rgba) or copy what is needed
// before use returns. Gives what use returns.
export async function withDecodedFile(path, files, use, options = {}) {
  if (typeof use !== 'function') throw new TypeError('use must be a function');
  // What use throws is the caller's, not the module's: the instance stays.
  let thrown = null;
  const given = await call((current) => decodeInModule(current, path, files, options, (picture) => {
    try {
      return use(picture);
    } catch (error) {
      thrown = { error };
      return undefined;
    }
  }));
  if (thrown !== null) throw thrown.error;
  return given;
}

// The decode all of them share: the file's rows into the module, and use
// given a view of them (or of the RGBA made from them), the size, the
// colours and the damage.
function decodeInModule(current, path, files, options, use) {
  const { exports } = current;
  giveFiles(current, files);
  const result = withString(exports, path, (at) => exports.decode(at, options.partial ? 1 : 0, options.rgba ? 1 : 0));
  const width = exports.width();
  const height = exports.height();
  const rows = exports.rows();
  // Where the file's rows ended, in the kit's words.
  const damageCode = exports.damageCode();
  const damage = damageCode === RESULT_SUCCESS ? undefined
    : { row: exports.damageRow(), code: damageCode, message: readString(exports, exports.damageText()) };
  try {
    if (result !== RESULT_SUCCESS) {
      if (damage !== undefined) throw new CutError(damage.message, damage.code, damage.row);
      // Refused before any row was looked at: not a CUT file, or larger than
      // the kit's limit; or out of memory.
      const tooLarge = exports.sizeText();
      throw new CutError(tooLarge !== 0 ? readString(exports, tooLarge) : resultText(exports, result, false), result);
    }
    const pixels = options.rgba
      ? { rgba: new Uint8ClampedArray(exports.memory.buffer, exports.pixels(), 4 * rows * width) }
      : { indices: new Uint8Array(exports.memory.buffer, exports.pixels(), rows * width) };
    const picture = {
      width,
      height,
      ...pixels,
      palette: new Uint8Array(exports.memory.buffer, exports.colours(), 768).slice(),
      paletteSource: PALETTE_SOURCES[exports.paletteSource()] ?? 'notRead',
      paletteText: readString(exports, exports.paletteText()),
      palettePath: readString(exports, exports.palettePathFound()),
    };
    if (damage !== undefined) picture.damage = damage;
    return use(picture);
  } finally {
    exports.releaseRows();
  }
}

// The CUT file at path among files, as decodeFile finds it, made smaller to
// fit in a square of side pixels (never larger) by the kit as its rows
// come, so that a huge picture costs only its thumbnail: {width, height
// (the picture's), thumbnail: {width, height, rgba}, paletteSource,
// paletteText, palettePath, damage}. A damaged file is rescued, as with
// partial.
export async function decodeFileScaled(path, files, side) {
  return call((current) => {
    const { exports } = current;
    giveFiles(current, files);
    const result = withString(exports, path, (at) => exports.decodeScaled(at, side));
    if (result !== RESULT_SUCCESS) {
      exports.releaseRows();
      throw new CutError(resultText(exports, result, false), result);
    }
    const width = exports.scaledWidth();
    const height = exports.scaledHeight();
    const rgb = new Uint8Array(exports.memory.buffer, exports.pixels(), 3 * width * height);
    const rgba = new Uint8ClampedArray(4 * width * height);
    for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
      rgba[j] = rgb[i];
      rgba[j + 1] = rgb[i + 1];
      rgba[j + 2] = rgb[i + 2];
      rgba[j + 3] = 255;
    }
    exports.releaseRows();
    const damageCode = exports.damageCode();
    return {
      width: exports.width(),
      height: exports.height(),
      thumbnail: { width, height, rgba },
      paletteSource: PALETTE_SOURCES[exports.paletteSource()] ?? 'notRead',
      paletteText: readString(exports, exports.paletteText()),
      palettePath: readString(exports, exports.palettePathFound()),
      damage: damageCode === RESULT_SUCCESS ? null
        : { row: exports.damageRow(), code: damageCode, message: readString(exports, exports.damageText()) },
    };
  });
}

async function filesOf(cutBytes, palBytes) {
  const files = new Map([[PICTURE, asBytes(cutBytes, 'the CUT file')]]);
  if (palBytes != null) files.set(await palettePathFor(PICTURE), asBytes(palBytes, 'the PAL file'));
  return files;
}

// Decodes CUT bytes, with the bytes of its PAL file when there is one.
export async function decode(cutBytes, palBytes, options = {}) {
  return decodeFile(PICTURE, await filesOf(cutBytes, palBytes), options);
}

// The same, with the pixels as RGBA (decodeFileRGBA).
export async function decodeRGBA(cutBytes, palBytes, options = {}) {
  return decodeFileRGBA(PICTURE, await filesOf(cutBytes, palBytes), options);
}

// The same, with the pixels in the module's memory (withDecodedFile).
export async function withDecoded(cutBytes, palBytes, use, options = {}) {
  return withDecodedFile(PICTURE, await filesOf(cutBytes, palBytes), use, options);
}

// Encodes width x height palette indices (row 0 at the top) and 256 colours
// (768 bytes: red, green, blue) as a CUT file and its PAL file.
export async function encode({ width, height, indices, palette }) {
  for (const [name, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value) || value < 1 || value > 0xffff) {
      throw new RangeError(`the ${name} of a CUT picture is 1 to 65535 pixels, not ${value}`);
    }
  }
  const pixels = asBytes(indices, 'indices');
  const colours = asBytes(palette, 'the palette');
  if (pixels.length !== width * height) {
    throw new RangeError(`indices hold ${pixels.length} pixels, not ${width} x ${height}`);
  }
  if (colours.length !== 768) throw new RangeError(`the palette holds ${colours.length} bytes, not 768`);
  const palPath = await palettePathFor(PICTURE);
  return call((current) => {
    const { exports } = current;
    const pixelsAt = exports.cutAlloc(pixels.length);
    const coloursAt = exports.cutAlloc(768);
    try {
      if (pixelsAt === 0 || coloursAt === 0) throw new CutError('out of memory', RESULT_NO_MEMORY);
      new Uint8Array(exports.memory.buffer, pixelsAt, pixels.length).set(pixels);
      new Uint8Array(exports.memory.buffer, coloursAt, 768).set(colours);
      const result = withString(exports, PICTURE, (at) => exports.encode(at, width, height, pixelsAt, coloursAt));
      if (result !== RESULT_SUCCESS) throw new CutError(resultText(exports, result, true), result);
      const created = (path) =>
        withString(exports, path, (at) => {
          const size = exports.createdSize(at);
          return new Uint8Array(exports.memory.buffer, exports.createdFile(at), size).slice();
        });
      return { cut: created(PICTURE), pal: created(palPath) };
    } finally {
      exports.cutFree(pixelsAt);
      exports.cutFree(coloursAt);
    }
  });
}

// The PAL path of an image path by the filter's rule, or null when the
// name would be too long for it.
export async function palettePathFor(name) {
  return call(({ exports }) => withString(exports, name, (at) => readString(exports, exports.palettePath(at))));
}

// The bytes of memory the module holds now: it grows with the largest
// picture handled and is reused after, up to 128 MiB; an instance that grew
// past that is replaced by a fresh one after the call.
export async function memorySize() {
  return call(({ exports }) => exports.memory.buffer.byteLength);
}
