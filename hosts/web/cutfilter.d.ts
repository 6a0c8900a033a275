// The CUT filter for JavaScript: Dr. Halo CUT images and their PAL files.
// Typed arrays are declared with their buffer (Uint8Array<ArrayBuffer>), as
// TypeScript 5.7 and later know them, so that what a call gives goes
// straight into an ImageData or a Blob.

/** A failure, in the filter's words, with its result code. */
export class CutError extends Error {
  /** The filter's result code: -1 out of memory, -7 damaged line record,
   * -9 not a CUT file or damaged, -14 cannot open or create, -27 not an
   * 8-bit picture. */
  code: number;
  /** For a damaged file, the row at which it broke. */
  row?: number;
}

/** Where a decoded picture's colours came from. */
export type PaletteSource = 'used' | 'none' | 'unusable' | 'nameTooLong' | 'notRead';

export interface Description {
  width: number;
  height: number;
  /** Bytes after the last line record. */
  trailingBytes: number;
  /** False when the line records run past the end of the file. */
  complete: boolean;
  /** The line records before the first that is empty or runs past the end: the height when whole. */
  rowsHeld: number;
  /** Where the records end early, in words ("cut short at row 3 of 8"); absent when whole. */
  damage?: string;
}

export interface Picture {
  width: number;
  height: number;
  /** width x height palette indices, row 0 at the top. */
  indices: Uint8Array;
  /** 256 colours: red, green, blue (768 bytes). */
  palette: Uint8Array;
}

export interface Damage {
  row: number;
  code: number;
  message: string;
}

export class CutImage implements Picture {
  width: number;
  height: number;
  indices: Uint8Array<ArrayBuffer>;
  palette: Uint8Array<ArrayBuffer>;
  paletteSource: PaletteSource;
  /** Where the colours came from, in words ("palette cat.PAL", "no palette file cat.PAL"). */
  paletteText: string;
  /** The PAL file read or looked for. */
  palettePath: string;
  /** Set only by a partial decode of a damaged or cut-short file. */
  damage?: Damage;
  /** The pixels as RGBA, for an ImageData. */
  toRGBA(): Uint8ClampedArray<ArrayBuffer>;
}

export interface DecodeOptions {
  /** Of a damaged or cut-short file, give the rows before the damage (the rest index 0) and set damage. */
  partial?: boolean;
}

/** A file's bytes, or a function that gives them when the filter opens the file. */
export type FileBytes = Uint8Array | ArrayBuffer | (() => Uint8Array | ArrayBuffer);
export type Files = Map<string, FileBytes> | Record<string, FileBytes> | Array<[string, FileBytes]>;

/** Where the module comes from, when not from cutfilter.wasm beside cutfilter.js. */
export function init(source: string | URL | ArrayBuffer | Uint8Array | WebAssembly.Module): void;
export function describe(bytes: Uint8Array | ArrayBuffer): Promise<Description>;
export function decode(cutBytes: Uint8Array | ArrayBuffer, palBytes?: Uint8Array | ArrayBuffer | null,
                       options?: DecodeOptions): Promise<CutImage>;
/** Decodes the CUT file at path among files, with the PAL file the path rule finds among them. */
export function decodeFile(path: string, files: Files, options?: DecodeOptions): Promise<CutImage>;
/** A decoded picture as RGBA for drawing, made in the module. */
export interface RGBAPicture {
  width: number;
  height: number;
  /** width x height pixels, 4 bytes each (red, green, blue, 255), for an ImageData. */
  rgba: Uint8ClampedArray<ArrayBuffer>;
  palette: Uint8Array<ArrayBuffer>;
  paletteSource: PaletteSource;
  paletteText: string;
  palettePath: string;
  damage?: Damage;
}
/** Decodes as decodeFile does, and gives the pixels as RGBA, in one pass in the module. */
export function decodeFileRGBA(path: string, files: Files, options?: DecodeOptions): Promise<RGBAPicture>;
/** Decodes as decode does, and gives the pixels as RGBA. */
export function decodeRGBA(cutBytes: Uint8Array | ArrayBuffer, palBytes?: Uint8Array | ArrayBuffer | null,
                           options?: DecodeOptions): Promise<RGBAPicture>;
/** What withDecodedFile gives use: the pixels as views over the module's own memory, valid only while use runs. */
export interface DecodedInPlace {
  width: number;
  height: number;
  /** Without rgba: the rows the file gave, width indices each (a partial decode's missing rows are index 0, not held). */
  indices?: Uint8Array<ArrayBuffer>;
  /** With rgba: width x height pixels, 4 bytes each (red, green, blue, 255), for an ImageData. */
  rgba?: Uint8ClampedArray<ArrayBuffer>;
  palette: Uint8Array<ArrayBuffer>;
  paletteSource: PaletteSource;
  paletteText: string;
  palettePath: string;
  damage?: Damage;
}
export interface InPlaceOptions extends DecodeOptions {
  /** Give the pixels as RGBA, made in the module, rather than as indices. */
  rgba?: boolean;
}
/**
 * Decodes as decodeFile does and calls use with the pixels where the module made them, not copied out:
 * they are valid only while use runs (the next call reuses the memory) and cannot be transferred.
 * Gives what use returns.
 */
export function withDecodedFile<T>(path: string, files: Files, use: (picture: DecodedInPlace) => T,
                                   options?: InPlaceOptions): Promise<T>;
/** The same, of CUT bytes and the bytes of their PAL file. */
export function withDecoded<T>(cutBytes: Uint8Array | ArrayBuffer, palBytes: Uint8Array | ArrayBuffer | null | undefined,
                               use: (picture: DecodedInPlace) => T, options?: InPlaceOptions): Promise<T>;
/** The CUT file at path among files, made smaller by the kit (as its rows come) to fit a square of side pixels. */
export function decodeFileScaled(path: string, files: Files, side: number): Promise<{
  width: number; height: number; thumbnail: { width: number; height: number; rgba: Uint8ClampedArray<ArrayBuffer> };
  paletteSource: PaletteSource; paletteText: string; palettePath: string; damage: Damage | null;
}>;
export function encode(picture: Picture): Promise<{ cut: Uint8Array<ArrayBuffer>; pal: Uint8Array<ArrayBuffer> }>;
/** Indexes count pixels (channels 1 grey, 3 RGB, 4 RGBA; bits 8 or 16, big-endian) as every host does:
 * grey levels as themselves, colours in order of first appearance. Rejects what CUT cannot hold
 * with an Error in the kit's words. */
export function indexPixels(samples: Uint8Array, count: number, channels: 1 | 3 | 4, bits: 8 | 16,
                            transparentLevel?: number): Promise<{ indices: Uint8Array<ArrayBuffer>; palette: Uint8Array<ArrayBuffer> }>;
export const REFUSED_TRANSPARENCY: 1;
/** The kit's words for a refusal of indexPixels (1 transparency, 2 too many colours, 3 wide samples). */
export function refusalText(refusal: number): Promise<string>;
/** Rejects with a CutError (code -1) a picture larger than may be held whole. */
export function checkSize(width: number, height: number): Promise<void>;
/** The PAL path of an image path, or null when the name would be too long for the rule. */
export function palettePathFor(name: string): Promise<string | null>;
/** The bytes of memory the module holds now. */
export function memorySize(): Promise<number>;
