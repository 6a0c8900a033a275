// The typical 4096 x 4096 picture of the benchmarks: runs of 1 to 48 pixels
// mixed with single pixels, made by the same generator as codec_bench's
// makePicture for the typical kind.
export const SIDE = 4096;

export function typicalPicture() {
  const pixels = new Uint8Array(SIDE * SIDE);
  let state = 12345;
  const next = () => (state = (Math.imul(state, 1103515245) + 12345) >>> 0);
  for (let r = 0; r < SIDE; r++) {
    const row = r * SIDE;
    for (let x = 0; x < SIDE; ) {
      const length = (next() >>> 16) % 3 === 0 ? 1 : 1 + ((next() >>> 8) % 48);
      const value = next() >>> 24;
      for (let i = 0; i < length && x < SIDE; i++) pixels[row + x++] = value;
    }
  }
  return pixels;
}
