// PNG to CUT and back, as cutconv converts them (cutfilter/png).
import type { Picture } from './cutfilter.js';

/** A picture with its indices and colours as the package gives them. */
export interface IndexedPicture extends Picture {
  indices: Uint8Array<ArrayBuffer>;
  palette: Uint8Array<ArrayBuffer>;
}

/** The picture in a PNG file's bytes, indexed as cutconv from-png indexes it: an indexed PNG
 * keeps its indices and colours, grey keeps its levels over the grey ramp, colours are numbered
 * in order of first appearance. Rejects what CUT cannot hold (more than 256 colours, used
 * transparency, a side over 65535) and a damaged PNG with an Error that says why. */
export function pictureFromPng(bytes: Uint8Array | ArrayBuffer): Promise<IndexedPicture>;
/** The picture in RGBA pixels (as an ImageData holds them), 8 bits a sample. */
export function pictureFromRGBA(width: number, height: number, rgba: Uint8Array | Uint8ClampedArray):
  Promise<IndexedPicture>;
/** The RGBA pixels of a PNG, 8 bits a sample, transparency included. */
export function rgbaFromPng(bytes: Uint8Array | ArrayBuffer):
  Promise<{ width: number; height: number; rgba: Uint8ClampedArray<ArrayBuffer> }>;
/** A picture as the indexed PNG cutconv to-png writes (its colours in their order), which
 * pictureFromPng and cutconv from-png turn back into the same CUT and PAL files. */
export function pngFromPicture(picture: Picture): Promise<Blob>;
